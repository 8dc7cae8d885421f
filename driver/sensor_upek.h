// BxSensorUpek: one attached reader. It opens a reader-library connection on startCapture and
// runs a capture thread that grabs images one after another and hands each to the host between
// finger-down and finger-up events, until a stop cancels the grab in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugin/capture.h"
#include "reader/bsapi.h"
#include "threads/mutex.h"
#include "threads/thread.h"

namespace bx {

// A reader's life. Every transition is made by BxSensorUpek::enter, and each has one mover:
//   Idle      -> Capturing  startCapture, before the capture thread starts
//   Capturing -> Idle       startCapture, when the capture thread cannot be started
//   Capturing -> Stopping   requestStop (the stopper; refused on the capture thread itself)
//   Stopping  -> Ended      the capture loop, as it leaves (before it closes the connection)
//   Ended     -> Idle       completeStop (the stopper), once the thread has been joined
// The capture thread exists exactly while the state is not Idle; the connection is open from
// Capturing until the loop's close after Ended.
enum class ReaderState : uint8_t { Idle, Capturing, Stopping, Ended };

class BxSensorUpek : public Runnable {
  public:
    static constexpr uint32_t kDeviceSize = 300;       // device string field, NUL included
    static constexpr uint32_t kIdSize = 11;            // sensor id field, NUL included
    static constexpr uint32_t kRetryPauseMs = 100;     // pause after a failed grab
    static constexpr uint32_t kRecancelPeriodMs = 20;  // re-sent cancel while a stop waits

    // Copies both texts, truncated to their fields (the driver registers only readers whose
    // strings fit, so truncation never happens there).
    BxSensorUpek(const char *device, const char *id);

    // Requires Idle: whoever deletes a reader has stopped it (a checked invariant). A release
    // build that finds it broken stops the capture first, by the stop path below. Never on the
    // capture thread itself.
    ~BxSensorUpek() override;

    BxSensorUpek(const BxSensorUpek &) = delete;
    BxSensorUpek &operator=(const BxSensorUpek &) = delete;

    // Idle -> Capturing: opens the connection, takes the next operation number and starts the
    // capture thread. -11 unless Idle, -13 if the reader cannot be opened, -8 if the thread
    // cannot be created (the connection is closed again, the reader stays Idle). One thread at a
    // time (the driver holds its registry lock, also across ABSOpen and the thread's creation).
    int32_t startCapture(StatusCallback status, ImageCallback image, void *extra);

    // The one stop path, in three steps, so that a driver can take them under its own lock (the
    // state change) and without it (the library call and the wait), and can cancel many readers
    // before waiting for any:
    //   requestStop: Capturing -> Stopping; -12 unless Capturing, -10 on the capture thread,
    //     nothing changed then. The caller becomes the stopper and must call completeStop.
    //   cancelGrab: asks the reader library to end the grab in progress; any thread; does
    //     nothing unless Stopping, so no cancel ever reaches a closed connection.
    //   completeStop: the stopper only (a checked invariant; a release build that finds it
    //     broken returns at once, touching nothing). Waits for the loop to end, re-sending the
    //     cancel every kRecancelPeriodMs while a grab goes on (a cancel may come just before its
    //     grab, or the library may drop it), joins the thread, then Ended -> Idle. The wait is for
    //     this reader's own thread; each of its steps is bounded, and it ends when the library's
    //     grab does.
    int32_t requestStop();
    void cancelGrab();
    void completeStop();

    ReaderState state() const { return state_.load(); }
    // Stopping or Ended: a stop is under way, and whoever waits for it waits for this reader's
    // capture thread.
    bool isStopping() const;
    // The operation number of the current (or last) capture run: it names the run, since no
    // other run in the process shares it. Read by the driver under its registry lock, which it
    // holds when it starts a capture.
    uint32_t runNumber() const { return operation_.number; }
    // True only on this reader's own capture thread (from its start until it ends).
    bool onCaptureThread() const { return Thread::currentRunnable() == this; }

    const char *id() const { return id_; }
    const char *device() const { return device_; }

    // None of the optional operations is supported; their values are accepted and ignored.
    static int32_t optionalOperation() { return CAP_ERROR_NOT_SUPPORTED; }

    // The capture loop (capture thread).
    int32_t run() override;

    // The reader library's progress callback; runs on the capture thread inside ABSGrab.
    static void grabCallback(const AbsOperation *operation, uint32_t message, void *data);

  private:
    // The one mover of state_. A step that is not one of ReaderState's, or that does not start
    // where the reader stands, is a broken invariant: refused (false) in a release build.
    bool enter(ReaderState from, ReaderState to) BX_REQUIRES(mutex_);
    void deliver(const AbsImage *image);
    void onProgress(uint32_t message);
    void pauseAfterFailedGrab();
    void cancelLocked(bool onlyInGrab) BX_REQUIRES(mutex_);

    // Owned; exists exactly while the state is not Idle. Set by startCapture and reset by
    // completeStop: only ever by the thread that moves the state out of or into Idle.
    std::unique_ptr<Thread> captureThread_;
    // Written before the capture thread starts, unchanged while it runs.
    StatusCallback status_ = nullptr;
    ImageCallback image_ = nullptr;
    void *extra_ = nullptr;
    char device_[kDeviceSize];
    char id_[kIdSize];
    AbsOperation operation_{};  // written before the thread starts
    uint32_t connection_ = 0;   // written before the thread starts

    // Guards every change of state_ (so the retry pause and the stopper, which wait on changed_,
    // cannot miss one), and is held by whoever sends a cancel from outside the loop. Taken after
    // the driver's registry lock, never before it.
    Mutex mutex_;
    CondVar changed_;  // with mutex_: state_ changed
    // The one record of where the reader stands; written only under mutex_ (by enter), read
    // anywhere without it (the capture loop tests it before every grab).
    std::atomic<ReaderState> state_{ReaderState::Idle};
    // Set by the capture loop around each ABSGrab; read by the stopper, who re-sends cancels
    // only then, so a loop busy in the host's callbacks gets the stop's one cancel and no more.
    std::atomic<bool> inGrab_{false};
};

}  // namespace bx
