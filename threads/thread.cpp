// The POSIX side of the thread wrapper.
#include "threads/thread.h"

namespace bx {
namespace {

std::atomic<uint64_t> nextToken{1};            // the next token to hand out; only ever grows
thread_local uint64_t callingThreadToken = 0;  // this thread's token, 0 until first asked

uint64_t newToken() {
    return nextToken.fetch_add(1);
}

}  // namespace

uint64_t currentThreadToken() {
    if (callingThreadToken == 0) {
        callingThreadToken = newToken();
    }
    return callingThreadToken;
}

void *Thread::entry(void *self) {
    Thread *thread = static_cast<Thread *>(self);
    callingThreadToken = thread->token_.load();
    Runnable *runnable = thread->runnable_;
    return reinterpret_cast<void *>(static_cast<intptr_t>(runnable->run()));
}

Thread::~Thread() {
    if (!idle_.load() && !isCurrent()) {
        exitValue_ = 0;
        pthread_cancel(handle_);
    }
    if (!idle_.load() && !isCurrent()) {
        idle_.store(true);
        pthread_join(handle_, nullptr);
        token_.store(0);
    }
}

bool Thread::start() {
    idle_.store(false);
    token_.store(newToken());
    if (pthread_create(&handle_, nullptr, &Thread::entry, this) != 0) {
        token_.store(0);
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
    token_.store(0);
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
    const uint64_t token = token_.load();
    return token != 0 && token == currentThreadToken();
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
