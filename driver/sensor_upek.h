// BxSensorUpek: one attached reader. It opens a reader-library connection on startCapture and
// runs a capture thread that grabs images one after another and hands each to the host between
// finger-down and finger-up events, until a stop cancels the grab in progress.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugin/capture.h"
#include "reader/bsapi.h"
#include "threads/mutex.h"
#include "threads/thread.h"

namespace bx {

class BxSensorUpek : public Runnable {
  public:
    static constexpr uint32_t kDeviceSize = 300;       // device string field, NUL included
    static constexpr uint32_t kIdSize = 11;            // sensor id field, NUL included
    static constexpr uint32_t kRetryPauseMs = 100;     // pause after a failed grab
    static constexpr uint32_t kRecancelPeriodMs = 20;  // re-sent cancel while a stop waits

    // Copies both texts, truncated to their fields (the driver registers only readers whose
    // strings fit, so truncation never happens there).
    BxSensorUpek(const char *device, const char *id);

    // Stops a running capture first (never called on the capture thread itself).
    ~BxSensorUpek() override;

    BxSensorUpek(const BxSensorUpek &) = delete;
    BxSensorUpek &operator=(const BxSensorUpek &) = delete;

    // Opens the connection, takes the next operation number and starts the capture thread.
    // -11 if capturing, -13 if the reader cannot be opened, -8 if the thread cannot be created
    // (the connection is closed again). Called by one thread at a time (the driver holds its
    // registry lock).
    int32_t startCapture(StatusCallback status, ImageCallback image, void *extra);

    // requestStop, then awaitStopped and releaseThread. Returns 0 once the capture thread has
    // ended and closed the connection; -12 if not capturing; -10 on the capture thread itself
    // (capture goes on).
    int32_t stopCapture();

    // The stop in steps, so that the driver neither waits nor calls the reader library while
    // it holds its registry lock: requestStop clears capturing (-12 / -10 as stopCapture,
    // nothing changed then); awaitLoopEnd cancels the grab and waits for the capture loop to end
    // (re-sending the cancel while the grab goes on); joinThread joins the thread, which has
    // nothing left to do but return; releaseThread deletes the joined Thread. awaitStopped is
    // awaitLoopEnd then joinThread. The driver calls requestStop and releaseThread with its
    // registry lock held, the others without it.
    int32_t requestStop();
    void awaitStopped();
    void awaitLoopEnd(bool alreadyCancelled = false);  // true: the first cancel was sent
    void joinThread();
    void releaseThread();

    // Asks the reader library to end the grab in progress, unless the loop has ended (its
    // connection is then closed). Any thread; the driver's registry lock must not be held.
    void cancelGrab();

    // False only on this reader's own capture thread while it captures.
    bool isNotCurrent() const;

    // True on this reader's capture thread from start until it has been joined, also while a
    // stop waits for it (capturing already cleared).
    bool runsOnCallingThread() const;

    // True from a successful start until releaseThread.
    bool hasCaptureThread() const { return captureThread_ != nullptr; }

    // The capture thread's token (see currentThreadToken); 0 without a capture thread.
    uint64_t captureThreadToken() const;

    bool capturing() const { return capturing_.load(); }
    const char *id() const { return id_; }
    const char *device() const { return device_; }
    void *extra() const { return extra_; }

    // None of the optional operations is supported; their values are accepted and ignored.
    static int32_t optionalOperation() { return CAP_ERROR_NOT_SUPPORTED; }

    // The capture loop (capture thread).
    int32_t run() override;

    // The reader library's progress callback; runs on the capture thread inside ABSGrab.
    static void grabCallback(const AbsOperation *operation, uint32_t message, void *data);

  private:
    void deliver(const AbsImage *image);
    void cancelGrabLocked(bool onlyInGrab) BX_REQUIRES(loopMutex_);
    void pauseAfterFailedGrab();

    // Owned; non-null from a successful start until releaseThread. Written by startCapture and
    // releaseThread, which the driver runs under its registry lock; read there and by the stopper.
    Thread *captureThread_ = nullptr;
    // Written before the capture thread starts, unchanged while it runs.
    StatusCallback status_ = nullptr;
    ImageCallback image_ = nullptr;
    void *extra_ = nullptr;
    // Set by startCapture before the thread starts, cleared by requestStop (or a failed start);
    // read by the capture loop and grabCallback, which end the capture when it is clear.
    std::atomic<bool> capturing_{false};
    char device_[kDeviceSize];
    char id_[kIdSize];
    AbsOperation operation_{};  // written before the thread starts
    uint32_t connection_ = 0;   // written before the thread starts

    // Wakes the retry pause and the stopper; guards loopEnded_, and is held by whoever sends a
    // cancel from outside the loop, so that no cancel comes after the loop's ABSClose.
    Mutex loopMutex_;
    CondVar loopChanged_;
    bool loopEnded_ BX_GUARDED_BY(loopMutex_) = true;  // set by the capture loop as it ends
    // Set by the capture loop around each ABSGrab; read by stoppers, who cancel only then.
    std::atomic<bool> inGrab_{false};
};

}  // namespace bx
