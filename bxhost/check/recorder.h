// What bxhost check hears from the plug-in: its callbacks (which carry no user data, so one
// recorder serves the process), judged as they come against the contract's order of events,
// and the one call a check makes from inside a callback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bxhost/loader.h"
#include "threads/mutex.h"

namespace bxhost {

// The events 21 and 20 (and any other code) received through PlugCallback, in order.
struct PlugEvent {
    std::string reader;
    int32_t code = 0;
    pid_t thread = 0;
    double time = 0;  // seconds since bxhost started
};

// One capture of one reader, from the check's startCapture to its stop (or finalize).
struct CaptureRecord {
    int images = 0;
    int fingerDowns = 0;
    int fingerUps = 0;
    std::set<pid_t> threads;          // every thread its status and image callbacks came on
    std::vector<std::string> faults;  // out-of-order events, the first few in words
    int faultCount = 0;
    std::vector<std::string> formatFaults;  // implausible sizes or resolutions, uniform pixels
    int formatFaultCount = 0;
    int32_t width = 0, height = 0, horizontalDpi = 0, verticalDpi = 0;  // the last image's
    double firstImageAt = 0, lastImageAt = 0;                           // since bxhost started
    // Where the reader is in 11, image, 10: Up before 11 and after 10, Down after 11, Imaged
    // after the image.
    enum class Finger { Up, Down, Imaged } finger = Finger::Up;
    int lateCallbacks = 0;  // callbacks after the stop (or finalize) had returned
    std::string firstLate;  // the first of those, in words
};

// Callbacks that named no reader (a null id), counted by kind since the process began: they
// cannot be told to a reader, so a check compares the counts before and after its calls.
struct NullIds {
    int plugs = 0, statuses = 0, images = 0;
};

class Recorder {
  public:
    static Recorder &instance();

    // The driver that the in-callback stop calls (set once before initialize).
    void setDriver(Driver driver) BX_EXCLUDES(mutex_);

    // A fresh record for `reader`'s capture, made before its startCapture.
    void beginCapture(const std::string &reader) BX_EXCLUDES(mutex_);
    CaptureRecord capture(const std::string &reader) BX_EXCLUDES(mutex_);
    // From now on a callback for `reader` (or for any reader) is late.
    void stopReturned(const std::string &reader) BX_EXCLUDES(mutex_);
    void finalizeReturned() BX_EXCLUDES(mutex_);
    // A new driver session: nothing is late any more, no capture is recorded.
    void initializeCalled() BX_EXCLUDES(mutex_);

    std::vector<PlugEvent> plugs() BX_EXCLUDES(mutex_);
    NullIds nullIds() BX_EXCLUDES(mutex_);

    // The next image callback of `reader` calls stopCapture(reader) itself; stopFromCallback()
    // gives that call's result once it has returned.
    void armStopFromCallback(const std::string &reader) BX_EXCLUDES(mutex_);
    std::optional<int32_t> stopFromCallback() BX_EXCLUDES(mutex_);
    // Whether that image came and the call was made (it may not have returned).
    bool stopFromCallbackMade() BX_EXCLUDES(mutex_);

    // Waits until `done` holds (tested without the lock, after each callback and every 100 ms),
    // `stop` says to give up or `seconds` pass; returns done().
    bool waitFor(const std::function<bool()> &done, double seconds,
                 const std::function<bool()> &stop) BX_EXCLUDES(mutex_);

    // The plug-in's callbacks.
    static void onPlug(const char *id, int32_t event);
    static void onStatus(const char *id, int32_t event);
    static void onImage(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                        int32_t horizontalDpi, int32_t verticalDpi);

  private:
    Recorder() = default;
    void status(const char *id, int32_t event) BX_EXCLUDES(mutex_);
    void image(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
               int32_t horizontalDpi, int32_t verticalDpi) BX_EXCLUDES(mutex_);
    // The record of `reader`'s current capture, counting a late callback; null when the check
    // did not start that reader.
    CaptureRecord *heard(const std::string &reader, const char *what) BX_REQUIRES(mutex_);

    // Order: the main thread takes mutex_ and never calls the driver with it held; callbacks
    // take it and release it before the one driver call they make.
    bx::Mutex mutex_;  // guards everything below; waitFor waits on changed_
    bx::CondVar changed_;
    Driver driver_ BX_GUARDED_BY(mutex_);
    std::vector<PlugEvent> plugs_ BX_GUARDED_BY(mutex_);
    std::map<std::string, CaptureRecord> captures_ BX_GUARDED_BY(mutex_);
    std::set<std::string> stopped_ BX_GUARDED_BY(mutex_);       // readers whose stop has returned
    bool finalized_ BX_GUARDED_BY(mutex_) = false;              // finalize has returned
    std::string stopFromCallbackReader_ BX_GUARDED_BY(mutex_);  // armed: "" when not
    std::optional<int32_t> stopFromCallbackResult_ BX_GUARDED_BY(mutex_);
    bool stopFromCallbackMade_ BX_GUARDED_BY(mutex_) = false;
    uint64_t changes_ BX_GUARDED_BY(mutex_) = 0;  // counts every callback, for waitFor
    NullIds nullIds_ BX_GUARDED_BY(mutex_);
};

// A callback's id as text: "(null)" for a null pointer, at most 64 bytes of anything else.
std::string readerText(const char *id);

}  // namespace bxhost
