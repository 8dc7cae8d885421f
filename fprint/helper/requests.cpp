// Runs in the helper process.
// A grab's messages and outcome, and a request's outcome, handed over under their own locks.
#include "fprint/helper/requests.h"

#include "fprint/helper/backend.h"
#include "fprint/wire/records.h"

namespace bxfprint {

// Passes grabs and requests between a waiting thread and the one serving it. Each object has its
// own mutex and condition: changes are made under the lock, then waiters are notified. A grab owns
// its image until it is taken, and a request owns a device reference.
Grab::~Grab() {
    bx::MutexLock lock(mutex);
    if (image != nullptr) {
        releaseRecord(image);
    }
}

void Grab::post(uint32_t message) {
    bx::MutexLock lock(mutex);
    if (writer.message) {
        if (!done) {
            writer.message(message);
        }
        return;
    }
    messages.push_back(message);
    changed.notifyAll();
}

void Grab::finish(int32_t result, AbsImage *picture) {
    bx::MutexLock lock(mutex);
    if (done) {
        if (picture != nullptr) {
            releaseRecord(picture);
        }
        return;
    }
    done = true;
    status = timedOut && result == kCancelled ? kTimedOut : result;
    if (status != kOk && picture != nullptr) {
        releaseRecord(picture);
        picture = nullptr;
    }
    if (writer.end && picture == nullptr) {
        writer.end(status, nullptr);  // written by whoever ends the grab, with no hand-off
    } else {
        // An image goes out from the grabbing thread, as libfprint ends its capture first: a
        // next grab that came sooner would meet a driver still finishing this one (vfs0050 then
        // warns of a cancel between its transfers).
        image = picture;
    }
    changed.notifyAll();
}

void Grab::markTimedOut() {
    bx::MutexLock lock(mutex);
    timedOut = true;
}

bool Grab::finished() {
    bx::MutexLock lock(mutex);
    return done;
}

bool Grab::markCancelled() {
    bx::MutexLock lock(mutex);
    // Only the first cancel sets the deadline, so repeating it cannot extend the wait.
    if (cancelRequested) {
        return false;
    }
    cancelRequested = true;
    cancelDeadline = bx::CondVar::deadlineAfter(deviceBoundMs());
    changed.notifyAll();
    return true;
}

bool Grab::cancelled() {
    bx::MutexLock lock(mutex);
    return cancelRequested;
}

Request::~Request() {
    if (fpDevice != nullptr) {
        g_object_unref(fpDevice);
    }
}

bool Request::complete(int32_t result, uint32_t openedHandle) {
    bx::MutexLock lock(mutex);
    done = true;
    status = result;
    opened = openedHandle;
    changed.notifyAll();
    return !abandoned;
}

int32_t Request::wait(uint32_t boundMs) {
    const timespec deadline = bx::CondVar::deadlineAfter(boundMs);
    bx::MutexLock lock(mutex);
    while (!done) {
        if (!changed.waitUntil(mutex, deadline) && bx::CondVar::passed(deadline)) {
            abandoned = true;
            return kTimedOut;
        }
    }
    return status;
}

}  // namespace bxfprint
