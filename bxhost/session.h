// The bridge between the plug-in's threads and bxhost's main thread: the C callbacks, the state
// they share with the main thread, and the signal watcher that turns Ctrl-C into a wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "bxhost/events.h"
#include "bxhost/image_writer.h"
#include "bxhost/loader.h"
#include "bxhost/output.h"
#include "bxhost/plugin_abi.h"

namespace bxhost {

// What the callbacks do on their own, fixed before initialize.
struct SessionConfig {
    bool startOnPlug = false;      // call startCapture from inside the plug callback (event 21)
    std::string onlyReader;        // start only this reader ("" means every reader)
    bool firstReaderOnly = false;  // start only the first reader reported (one image to stdout)
    int imagesPerReader = 0;       // images to save per reader; 0 saves none
    std::string outFolder;         // where saved images go; "-" for standard output
    NamePattern name = *NamePattern::parse(kDefaultName);
    // Per reader's name part ("" for a name without {reader}): the number its files go on
    // from, so that a capture into a folder that holds some already replaces nothing.
    std::map<std::string, int> numberedAfter;
    ImageFormat format = ImageFormat::Png;
    bool keepPixels = false;  // copy each image's pixels into its event (the live view)
    // Called on the capture thread with each usable image before its event is queued, with no
    // lock of bxhost's held, so it may block (record's bounded writer); it may set the event's
    // sequence and path. It must not throw.
    std::function<void(Report &event, const unsigned char *pixels)> imageSink;
};

// How much a session holds for a slow consumer, whatever the readers' speed. Capture never loses
// an image: a capture thread whose image would pass a writer bound waits in the image callback
// until the writer has written one (or release() ends the waiting). watch and view lose events
// instead: the callbacks' events beyond the queue bound are dropped and counted, and next()
// reports the count as one Dropped event. Plug events and host actions are never dropped.
inline constexpr size_t kWriterImages = 8;                 // images handed to the writer, unwritten
inline constexpr size_t kWriterBytes = 32u * 1024 * 1024;  // their pixels (one image always fits)
inline constexpr size_t kQueuedEvents = 4096;              // events waiting for the main thread
inline constexpr size_t kQueuedPixelBytes = 32u * 1024 * 1024;  // the view's pixels among them

// One plug-in session. The callbacks only record events (and copy the pixels of the images to
// keep); every decision and every output is made by the main thread, which waits on `wake_`.
// Only one Session exists at a time: the plug-in's callbacks carry no user data.
class Session {
  public:
    Session(Driver driver, SessionConfig config);
    ~Session();  // call only after finalize: no callback may come any more
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // initialize with bxhost's plug callback.
    int32_t initialize();

    // Waits until an event is queued, a signal arrived or `until` passes, and takes the queued
    // events (possibly none).
    std::deque<Report> next(std::chrono::steady_clock::time_point until);

    // Queues a host action's event (the live view's Start and Stop) behind every callback's
    // event so far, so that next() gives them in the order they happened.
    void report(Report event) { push(std::move(event)); }

    // From now on the plug callback starts no capture.
    void stopStarting();

    // The signal (SIGINT, SIGTERM) that asked bxhost to stop, or 0.
    int interruption();

    // Called by the signal watcher. Also releases (see release).
    void interrupt(int signal);

    // Ends every wait of a capture thread for the writer, at once and for good: images that
    // come later are not saved (their events have sequence 0). Call before stopping captures
    // that have not got all their images.
    void release();

    // Capture threads waiting in a callback for room (the writer's or the queue's) right now:
    // what a test of the bounds waits for.
    size_t waitingForRoom();

    // Whether standard output's reader has gone (told by an OutputWatcher).
    bool outputGone();
    // Called by the output watcher.
    void outputClosed();

    // The main thread is about to stop `reader`'s capture: from now on that reader's callbacks
    // never wait for room (its capture thread must return for the stop to end), and its events
    // are kept beyond the queue's bound, up to twice it. For good: bxhost starts a reader once.
    void stopping(const std::string &reader);

    // A file could not be written: the first failure is kept, every waiting callback is
    // released (as by release()) and the main thread woken. Any thread.
    void writeFailed(const std::string &error);
    // The first write failure, or "".
    std::string writeFailure();

    // Ends the writer thread after it has written every queued image (their Saved events are
    // queued for next()). Call after finalize.
    void closeWriter();

    // The callbacks, through the one active session.
    static void onPlug(const char *id, int32_t event);
    static void onStatus(const char *id, int32_t event);
    static void onImage(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                        int32_t horizontalDpi, int32_t verticalDpi);

  private:
    // Their bodies, behind the callbacks' barriers.
    static void plugEvent(const char *id, int32_t event);
    static void statusEvent(const char *id, int32_t event);
    static void imageEvent(const char *id, int32_t width, int32_t height,
                           const unsigned char *pixels, int32_t horizontalDpi, int32_t verticalDpi);
    void push(Report event);
    // Queues a callback's event of a capture thread: in capture, after waiting for room; else
    // dropped and counted when the queue is full. Takes the lock held by `lock`.
    void pushFromCapture(std::unique_lock<std::mutex> &lock, Report event);
    // Whether a capture thread's event of `reader` may wait for room (capture and record, which
    // lose nothing, until released or the reader is being stopped); watch and view drop instead.
    bool waitsForRoomLocked(const std::string &reader) const {
        return (writer_ != nullptr || config_.imageSink != nullptr) && !released_ &&
               stopping_.count(reader) == 0;
    }
    void saved(const CapturedImage &image, pid_t thread, const Status &written);
    // A capture thread's event waits here while its reader's startCapture is still under way,
    // so that the reader's capture-started is queued before anything of its capture.
    void awaitStartLocked(std::unique_lock<std::mutex> &lock, const std::string &reader);

    Driver driver_;  // set at construction, then only called
    const SessionConfig config_;
    std::mutex mutex_;  // guards everything below; the main thread waits on wake_
    std::condition_variable wake_;
    std::condition_variable room_;       // capture threads wait on it for the writer or the queue
    std::condition_variable startDone_;  // capture threads wait on it for startsInFlight_
    std::set<std::string> startsInFlight_;  // readers whose startCapture has not returned yet
    std::deque<Report> events_;       // at most kQueuedEvents from capture threads (see above)
    size_t queuedPixelBytes_ = 0;     // pixels held by events_
    uint64_t dropped_ = 0;            // events dropped since next() last reported them
    size_t writerImages_ = 0;         // images handed to the writer and not yet written
    size_t writerBytes_ = 0;          // their pixels
    bool released_ = false;           // set once by release() or interrupt(); never cleared
    size_t waitingForRoom_ = 0;       // capture threads in a wait on room_
    std::set<std::string> stopping_;  // readers the main thread stops (see stopping())
    std::string writeFailure_;        // the first file that could not be written, and why
    std::map<std::string, int> imagesKept_;  // per reader: images handed to the writer
    bool starting_ = true;                   // cleared by stopStarting
    bool startedOne_ = false;                // a capture was started (for firstReaderOnly)
    int interruption_ = 0;                   // first signal received
    bool outputGone_ = false;                // set by outputClosed
    std::unique_ptr<ImageWriter> writer_;    // set at construction when images are saved;
                                             // reset by closeWriter on the main thread
};

// How long a call into the reader library or the plug-in may keep bxhost once it should end
// (after a signal, or past watch's time): past it bxhost leaves without the call's return.
// 750 ms, or BXHOST_ENDING_BOUND_MS (1 to 600000) where calls are slow by nature: a sanitized
// build on a loaded machine, whose stopCapture alone may take longer.
std::chrono::milliseconds endingCallBoundFromEnvironment();
inline const std::chrono::milliseconds kEndingCallBound = endingCallBoundFromEnvironment();

// Routes SIGINT and SIGTERM to a session. Construct it on the main thread before any other
// thread exists: it blocks both signals in the calling thread, and so in every thread created
// later (the plug-in's included), and takes them with sigtimedwait on a watcher thread of its
// own, so no signal handler runs at all and the plug-in's threads are never interrupted. A
// second signal exits at once; so does a call into either library still under way
// kEndingCallBound after the first signal (one that waits for a helper that never answers
// cannot hold bxhost), with 128 + the signal.
class SignalWatcher {
  public:
    SignalWatcher();
    ~SignalWatcher();  // ends and joins the watcher thread
    SignalWatcher(const SignalWatcher &) = delete;
    SignalWatcher &operator=(const SignalWatcher &) = delete;

    // Where signals go from now on (null: nowhere; a signal is still remembered and given to
    // the next session attached).
    void attach(Session *session);

    // From `when` on, a call into either library still under way ends bxhost with `code`,
    // after "bxhost: CALL has not returned WHY: leaving without it" (WHY as "1 s after the time
    // was up"). Main thread.
    void leaveBy(std::chrono::steady_clock::time_point when, int code, std::string why);

  private:
    void run();
    // Exits, after `message` and standard output's flush, when a call is under way.
    static void leaveIfCalling(const std::string &why, int code);

    // Owner: this watcher. Rule: guards every member below but thread_; the watcher thread
    // reads them at each wake-up (a signal, or a tick while a bound is armed).
    std::mutex mutex_;
    Session *session_ = nullptr;
    int pending_ = 0;                                  // the first signal received
    std::chrono::steady_clock::time_point signalled_;  // when it came
    bool leaving_ = false;                             // leaveBy armed
    std::chrono::steady_clock::time_point leaveAt_;
    int leaveCode_ = 0;
    std::string leaveWhy_;
    bool closing_ = false;  // set by the destructor; the watcher ends at its next wake-up
    std::thread thread_;    // owned by this object; waits for signals until closing_
};

// Wakes a session when standard output's reader has gone, so that `bxhost watch | head -1` ends
// even when no further event comes to be written (a write would only then fail with EPIPE): the
// write end of a pipe whose read end is closed polls as POLLERR, a hung-up terminal as POLLHUP,
// while regular files and /dev/null never report either. Polling for no event at all waits for
// just those.
class OutputWatcher {
  public:
    explicit OutputWatcher(Session &session);  // starts the watching thread
    ~OutputWatcher();                          // stops and joins it
    OutputWatcher(const OutputWatcher &) = delete;
    OutputWatcher &operator=(const OutputWatcher &) = delete;

  private:
    void run(Session &session);

    int stop_[2] = {-1, -1};  // a pipe: the destructor closes the write end to end the thread
    std::thread thread_;      // owned by this object; polls stdout and stop_[0]
};

}  // namespace bxhost
