// The POSIX side of the thread wrapper.
#include "threads/thread.h"

#include "threads/exception_barrier.h"

namespace bx {
namespace {

// The calling thread's own Thread while it runs a worker, else null. Written only by the thread
// itself (as it begins, or as it destroys its own Thread), read only by it: no other thread can
// ever see or change it, and it ends with the thread.
__attribute__((tls_model("initial-exec"))) thread_local const Thread *runningThread = nullptr;

}  // namespace

void *Thread::entry(void *self) {
    // pthread's callback: the one barrier between a worker and the C library that started it.
    Thread *thread = static_cast<Thread *>(self);
    runningThread = thread;
    const intptr_t result =
        barrier([thread] { return intptr_t{thread->runnable_->run()}; }, intptr_t{-1});
    return reinterpret_cast<void *>(result);
}

const Runnable *Thread::currentRunnable() {
    return runningThread != nullptr ? runningThread->runnable_ : nullptr;
}

Thread::~Thread() {
    if (isCurrent()) {
        runningThread = nullptr;  // a later Thread at this address is not this thread's
        return;
    }
    if (!idle_.load()) {
        exitValue_ = 0;
        pthread_cancel(handle_);
        idle_.store(true);
        pthread_join(handle_, nullptr);
    }
}

bool Thread::start() {
    idle_.store(false);
    if (pthread_create(&handle_, nullptr, &Thread::entry, this) != 0) {
        idle_.store(true);
        return false;
    }
    return true;
}

bool Thread::join() {
    if (idle_.load()) {
        return true;
    }
    if (isCurrent()) {
        return false;
    }
    idle_.store(true);
    void *result = nullptr;
    pthread_join(handle_, &result);
    exitValue_ = reinterpret_cast<intptr_t>(result);
    return true;
}

bool Thread::cancel(intptr_t value) {
    if (idle_.load()) {
        return true;
    }
    if (isCurrent()) {
        return false;
    }
    exitValue_ = value;
    pthread_cancel(handle_);
    return true;
}

bool Thread::isCurrent() const {
    return runningThread == this;
}

bool setThreadCancellation(bool enabled) {
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(enabled ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &previous);
    return previous == PTHREAD_CANCEL_ENABLE;
}

void actOnPendingCancellation() {
    pthread_testcancel();
}

}  // namespace bx
