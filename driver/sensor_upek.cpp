// The capture loop of one reader, and the transitions of its state machine.
#include "driver/sensor_upek.h"

#include <cstring>
#include <new>

#include "driver/host_call.h"
#include "threads/exception_barrier.h"
#include "threads/invariant.h"

namespace bx {
namespace {

// Process-wide; 1 at load, so the first capture uses operation number 2.
std::atomic<uint32_t> operationCounter{1};

void copyBounded(char *field, uint32_t size, const char *text) {
    size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
    std::memcpy(field, text != nullptr ? text : "", length);
    field[length] = '\0';
}

bool isFingerOnMessage(uint32_t message) {
    return (message >> 28) == 0x3u;
}

constexpr bool isTransition(ReaderState from, ReaderState to) {
    switch (from) {
        case ReaderState::Idle:
            return to == ReaderState::Capturing;
        case ReaderState::Capturing:
            return to == ReaderState::Idle || to == ReaderState::Stopping;
        case ReaderState::Stopping:
            return to == ReaderState::Ended;
        case ReaderState::Ended:
            return to == ReaderState::Idle;
    }
    return false;
}

}  // namespace

BxSensorUpek::BxSensorUpek(const char *device, const char *id) {
    copyBounded(device_, kDeviceSize, device);
    copyBounded(id_, kIdSize, id);
}

BxSensorUpek::~BxSensorUpek() {
    // A release build that meets a reader still capturing takes the stop path rather than free
    // what a running capture thread still uses.
    if (!invariant(state_.load() == ReaderState::Idle,
                   "a reader is stopped before it is deleted")) {
        if (requestStop() == CAP_OK || isStopping()) {
            cancelGrab();
            completeStop();
        }
    }
}

bool BxSensorUpek::enter(ReaderState from, ReaderState to) {
    if (!invariant(isTransition(from, to) && state_.load() == from,
                   "a reader's state moves only along its steps, from where it stands")) {
        return false;  // release build: the step is refused, the state stays as it was
    }
    state_.store(to);
    changed_.notifyAll();
    return true;
}

bool BxSensorUpek::isStopping() const {
    const ReaderState state = state_.load();
    return state == ReaderState::Stopping || state == ReaderState::Ended;
}

int32_t BxSensorUpek::startCapture(StatusCallback status, ImageCallback image, void *extra) {
    if (state_.load() != ReaderState::Idle) {
        return CAP_ERROR_ALREADY_CAPTURING;
    }
    uint32_t connection = 0;
    if (ABSOpen(device_, &connection) != ABS_STATUS_OK) {
        return CAP_ERROR_OPEN_FAILED;
    }
    connection_ = connection;
    operation_.number = operationCounter.fetch_add(1) + 1;
    operation_.context = this;
    operation_.callback = &BxSensorUpek::grabCallback;
    operation_.timeout = 0;
    operation_.flags = ABS_OPERATION_FLAGS;
    status_ = status;
    image_ = image;
    extra_ = extra;
    captureThread_.reset(new (std::nothrow) Thread(this));
    if (captureThread_ != nullptr) {
        bool capturing = false;
        {
            // Capturing before the thread exists: its loop tests the state before its first grab.
            MutexLock lock(mutex_);
            capturing = enter(ReaderState::Idle, ReaderState::Capturing);
        }
        if (capturing && captureThread_->start()) {
            return CAP_OK;
        }
        if (capturing) {
            MutexLock lock(mutex_);
            enter(ReaderState::Capturing, ReaderState::Idle);
        }
    }
    captureThread_.reset();
    ABSClose(connection_);
    return CAP_ERROR_START_FAILED;
}

int32_t BxSensorUpek::requestStop() {
    MutexLock lock(mutex_);
    if (state_.load() != ReaderState::Capturing) {
        return CAP_ERROR_NOT_CAPTURING;
    }
    if (onCaptureThread()) {
        return CAP_ERROR_OWN_THREAD;
    }
    enter(ReaderState::Capturing, ReaderState::Stopping);
    return CAP_OK;
}

void BxSensorUpek::cancelGrab() {
    MutexLock lock(mutex_);
    cancelLocked(false);
}

void BxSensorUpek::cancelLocked(bool onlyInGrab) {
    if (state_.load() == ReaderState::Stopping && (!onlyInGrab || inGrab_.load())) {
        ABSCancelOperation(connection_, operation_.number);
    }
}

void BxSensorUpek::completeStop() {
    if (!invariant(isStopping() && !onCaptureThread() && captureThread_ != nullptr,
                   "completeStop is called by the stopper of a reader being stopped")) {
        return;  // release build: nothing to join on this thread, so nothing is touched
    }
    {
        MutexLock lock(mutex_);
        auto ended = [this] { return state_.load() == ReaderState::Ended; };
        while (!changed_.waitFor(mutex_, kRecancelPeriodMs, ended)) {
            cancelLocked(true);
        }
    }
    captureThread_->join();  // the loop has ended; the thread has only its return left
    captureThread_.reset();
    MutexLock lock(mutex_);
    enter(ReaderState::Ended, ReaderState::Idle);
}

int32_t BxSensorUpek::run() {
    for (;;) {
        // Announced before the state is tested, so a stopper that finds inGrab_ clear knows the
        // loop will see the stop before it grabs again.
        inGrab_.store(true);
        if (state_.load() != ReaderState::Capturing) {
            inGrab_.store(false);
            break;
        }
        AbsImage *image = nullptr;
        const int32_t status =
            ABSGrab(connection_, &operation_, ABS_PURPOSE_ENROLL, &image, ABS_GRAB_FLAGS);
        inGrab_.store(false);
        if (status != ABS_STATUS_OK || image == nullptr) {
            pauseAfterFailedGrab();
            continue;
        }
        deliver(image);
        ABSFree(image);
    }
    {
        // Ended before the connection is closed: a cancel from outside the loop is sent under
        // mutex_ and only while Stopping, so none can reach a closed connection (the loop's own,
        // from the progress callback, runs on this thread before it gets here).
        MutexLock lock(mutex_);
        enter(ReaderState::Stopping, ReaderState::Ended);
    }
    ABSClose(connection_);
    return 0;
}

void BxSensorUpek::deliver(const AbsImage *image) {
    callHost(status_, id_, SENSOR_EVENT_FINGER_DOWN);
    callHost(image_, id_, static_cast<int32_t>(image->width), static_cast<int32_t>(image->height),
             absImagePixels(image), static_cast<int32_t>(image->horizontalResolution),
             static_cast<int32_t>(image->verticalResolution));
    callHost(status_, id_, SENSOR_EVENT_FINGER_UP);
}

void BxSensorUpek::pauseAfterFailedGrab() {
    MutexLock lock(mutex_);
    changed_.waitFor(mutex_, kRetryPauseMs,
                     [this] { return state_.load() != ReaderState::Capturing; });
}

void BxSensorUpek::onProgress(uint32_t message) {
    if (isFingerOnMessage(message)) {
        callHost(status_, id_, SENSOR_EVENT_FINGER_DOWN);
        callHost(status_, id_, SENSOR_EVENT_FINGER_UP);
    }
    // A stopped reader's grab is cancelled again at every message until it returns.
    if (state_.load() != ReaderState::Capturing) {
        ABSCancelOperation(connection_, operation_.number);
    }
}

void BxSensorUpek::grabCallback(const AbsOperation *operation, uint32_t message, void *) {
    // The reader library's callback: the one barrier between it and the host's callbacks.
    barrier(
        [&] {
            if (operation != nullptr && operation->context != nullptr) {
                static_cast<BxSensorUpek *>(operation->context)->onProgress(message);
            }
            return true;
        },
        false);
}

}  // namespace bx
