// The POSIX side of the thread wrapper.
#include "threads/thread.h"

namespace bx {

void *Thread::entry(void *self) {
    Thread *thread = static_cast<Thread *>(self);
    thread->handle_.store(pthread_self());
    Runnable *runnable = thread->runnable_;
    return reinterpret_cast<void *>(static_cast<intptr_t>(runnable->run()));
}

Thread::~Thread() {
    if (!idle_.load() && !isCurrent()) {
        exitValue_ = 0;
        pthread_cancel(handle_.load());
    }
    if (!idle_.load() && !isCurrent()) {
        idle_.store(true);
        pthread_join(handle_.load(), nullptr);
        handle_.store(pthread_t{});
    }
}

bool Thread::start() {
    idle_.store(false);
    pthread_t created;
    if (pthread_create(&created, nullptr, &Thread::entry, this) != 0) {
        idle_.store(true);
        return false;
    }
    handle_.store(created);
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
    pthread_join(handle_.load(), &result);
    handle_.store(pthread_t{});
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
    pthread_cancel(handle_.load());
    return true;
}

bool Thread::isCurrent() const {
    return pthread_equal(handle_.load(), pthread_self()) != 0;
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
