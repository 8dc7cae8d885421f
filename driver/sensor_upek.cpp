// The capture loop of one reader and its start and stop.
#include "driver/sensor_upek.h"

#include <cstring>
#include <new>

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

}  // namespace

BxSensorUpek::BxSensorUpek(const char *device, const char *id) {
    copyBounded(device_, kDeviceSize, device);
    copyBounded(id_, kIdSize, id);
}

BxSensorUpek::~BxSensorUpek() {
    if (capturing_.load()) {
        stopCapture();
    } else if (captureThread_ != nullptr) {
        // A stop was requested but not finished by its caller.
        awaitStopped();
        releaseThread();
    }
}

int32_t BxSensorUpek::startCapture(StatusCallback status, ImageCallback image, void *extra) {
    if (capturing_.load() || captureThread_ != nullptr) {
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
    {
        MutexLock lock(loopMutex_);
        loopEnded_ = false;
    }
    Thread *thread = new (std::nothrow) Thread(this);
    if (thread != nullptr) {
        captureThread_ = thread;
        capturing_.store(true);
        if (thread->start()) {
            return CAP_OK;
        }
        capturing_.store(false);
        captureThread_ = nullptr;
        delete thread;
    }
    {
        MutexLock lock(loopMutex_);
        loopEnded_ = true;
    }
    ABSClose(connection_);
    return CAP_ERROR_START_FAILED;
}

int32_t BxSensorUpek::stopCapture() {
    int32_t result = requestStop();
    if (result == CAP_OK) {
        awaitStopped();
        releaseThread();
    }
    return result;
}

int32_t BxSensorUpek::requestStop() {
    if (!capturing_.load()) {
        return CAP_ERROR_NOT_CAPTURING;
    }
    if (runsOnCallingThread()) {
        return CAP_ERROR_OWN_THREAD;
    }
    // Under the loop mutex, so the retry pause cannot miss the change.
    MutexLock lock(loopMutex_);
    capturing_.store(false);
    loopChanged_.notifyAll();
    return CAP_OK;
}

void BxSensorUpek::cancelGrab() {
    MutexLock lock(loopMutex_);
    cancelGrabLocked(false);
}

void BxSensorUpek::cancelGrabLocked(bool onlyInGrab) {
    if (!loopEnded_ && (!onlyInGrab || inGrab_.load())) {
        ABSCancelOperation(connection_, operation_.number);
    }
}

void BxSensorUpek::awaitStopped() {
    awaitLoopEnd();
    joinThread();
}

void BxSensorUpek::awaitLoopEnd(bool alreadyCancelled) {
    // A cancel can miss its grab (it may come just before the grab starts, or the library may
    // drop it), so it is sent again while the grab goes on, until the loop has ended.
    // The repeats go only to a grab in progress, so a loop busy in the host's callbacks gets
    // the one cancel of the stop and no more.
    MutexLock lock(loopMutex_);
    if (!alreadyCancelled) {
        cancelGrabLocked(false);
    }
    while (!loopEnded_) {
        timespec deadline = CondVar::deadlineAfter(kRecancelPeriodMs);
        while (!loopEnded_ && !CondVar::passed(deadline)) {
            loopChanged_.waitUntil(loopMutex_, deadline);
        }
        cancelGrabLocked(true);
    }
}

void BxSensorUpek::joinThread() {
    if (captureThread_ != nullptr) {
        captureThread_->join();
    }
}

void BxSensorUpek::releaseThread() {
    delete captureThread_;
    captureThread_ = nullptr;
}

bool BxSensorUpek::isNotCurrent() const {
    return !capturing_.load() || captureThread_ == nullptr || captureThread_->isNotCurrent();
}

bool BxSensorUpek::runsOnCallingThread() const {
    return captureThread_ != nullptr && captureThread_->isCurrent();
}

uint64_t BxSensorUpek::captureThreadToken() const {
    return captureThread_ != nullptr ? captureThread_->token() : 0;
}

int32_t BxSensorUpek::run() {
    for (;;) {
        // Announced before capturing is tested, so a stopper that finds inGrab_ clear knows the
        // loop will see the cleared flag before it grabs again.
        inGrab_.store(true);
        if (!capturing_.load()) {
            inGrab_.store(false);
            break;
        }
        AbsImage *image = nullptr;
        int32_t status =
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
        // Marked before the connection is closed: cancels are sent under loopMutex_ only while
        // the loop has not ended, so none can reach a closed connection.
        MutexLock lock(loopMutex_);
        loopEnded_ = true;
        loopChanged_.notifyAll();
    }
    ABSClose(connection_);
    return 0;
}

void BxSensorUpek::deliver(const AbsImage *image) {
    if (status_ != nullptr) {
        status_(id_, SENSOR_EVENT_FINGER_DOWN);
    }
    if (image_ != nullptr) {
        image_(id_, static_cast<int32_t>(image->width), static_cast<int32_t>(image->height),
               absImagePixels(image), static_cast<int32_t>(image->horizontalResolution),
               static_cast<int32_t>(image->verticalResolution));
    }
    if (status_ != nullptr) {
        status_(id_, SENSOR_EVENT_FINGER_UP);
    }
}

void BxSensorUpek::pauseAfterFailedGrab() {
    MutexLock lock(loopMutex_);
    timespec deadline = CondVar::deadlineAfter(kRetryPauseMs);
    while (capturing_.load() && !CondVar::passed(deadline)) {
        loopChanged_.waitUntil(loopMutex_, deadline);
    }
}

void BxSensorUpek::grabCallback(const AbsOperation *operation, uint32_t message, void *) {
    if (operation == nullptr || operation->context == nullptr) {
        return;
    }
    BxSensorUpek *sensor = static_cast<BxSensorUpek *>(operation->context);
    if (isFingerOnMessage(message)) {
        if (sensor->status_ != nullptr) {
            sensor->status_(sensor->id_, SENSOR_EVENT_FINGER_DOWN);
        }
        if (sensor->status_ != nullptr) {
            sensor->status_(sensor->id_, SENSOR_EVENT_FINGER_UP);
        }
    }
    if (!sensor->capturing_.load()) {
        ABSCancelOperation(sensor->connection_, sensor->operation_.number);
    }
}

}  // namespace bx
