// The abandonable worker of bxhost check: one job at a time, a bounded wait for each.
#include "bxhost/check/bounded_caller.h"

#include <unistd.h>

#include <cmath>
#include <utility>

namespace bxhost {

BoundedCaller::BoundedCaller() : thread_([this] { work(); }) {}

BoundedCaller::~BoundedCaller() {
    {
        bx::MutexLock lock(mutex_);
        closing_ = true;
    }
    wake_.notifyAll();
    thread_.join();
}

bool BoundedCaller::run(std::function<void()> job, double seconds) {
    bx::MutexLock lock(mutex_);
    if (hung_) {
        return false;
    }
    job_ = std::move(job);
    running_ = false;
    wake_.notifyAll();
    const double milliseconds = std::ceil(seconds * 1000.0);
    const auto bound = static_cast<uint32_t>(milliseconds > 4e9 ? 4e9 : milliseconds);
    const bool returned =
        wake_.waitFor(mutex_, bound, [this]() BX_REQUIRES(mutex_) { return !job_ && !running_; });
    if (!returned) {
        hung_ = true;
    }
    return returned;
}

bool BoundedCaller::hung() {
    bx::MutexLock lock(mutex_);
    return hung_;
}

pid_t BoundedCaller::workerThread() {
    bx::MutexLock lock(mutex_);
    return worker_;
}

void BoundedCaller::work() {
    bx::MutexLock lock(mutex_);
    worker_ = gettid();
    for (;;) {
        wake_.wait(mutex_, [this]() BX_REQUIRES(mutex_) { return closing_ || bool(job_); });
        if (closing_) {
            return;
        }
        std::function<void()> job = std::exchange(job_, nullptr);
        running_ = true;
        {
            // The job may call back into code that waits for the main thread: never hold the lock.
            bx::MutexUnlock unlocked(mutex_);
            try {
                job();
            } catch (...) {
                // A job's own failure shows in the result it did not set.
            }
        }
        running_ = false;
        wake_.notifyAll();
    }
}

}  // namespace bxhost
