// A grab on its own thread, recorded for whoever watches it.
#include "fprint/grab_thread.h"

namespace bxtest {

// Runs one blocking grab on a worker thread while the owner waits for its messages or its end.
// start() fills the operation and launches the thread, progress() records each message, and the
// worker stores the result and sets done_ last. Both wake the waiters through changed_, and mutex_
// guards what they share. Set onMessage before start(), and read status, image and return time
// after waitDone(), since until then they hold their initial values.
GrabThread::GrabThread(std::chrono::seconds patience) : patience_(patience) {}

GrabThread::~GrabThread() {
    // The worker uses this object's fields, so it must end before they go; the image is released
    // only after that.
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (image_ != nullptr && release_) {
        release_(image_);
    }
}

void GrabThread::start(uint32_t connection, uint32_t number, int32_t timeoutMs) {
    start(
        [connection](AbsOperation *operation, AbsImage **image) {
            return ABSGrab(connection, operation, ABS_PURPOSE_ENROLL, image, ABS_GRAB_FLAGS);
        },
        [](AbsImage *image) { ABSFree(image); }, number, timeoutMs);
}

void GrabThread::start(Call call, Release release, uint32_t number, int32_t timeoutMs) {
    release_ = std::move(release);
    operation_.number = number;
    operation_.context = this;
    operation_.callback = &GrabThread::progress;
    operation_.timeout = timeoutMs;
    operation_.flags = ABS_OPERATION_FLAGS;
    thread_ = std::thread([this, call = std::move(call)] {
        AbsImage *image = nullptr;
        const int32_t status = call(&operation_, &image);
        // Stamped before taking the mutex, so a wait for the lock does not count as grab time.
        const auto returned = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        image_ = image;
        returnedAt_ = returned;
        done_ = true;
        changed_.notify_all();
    });
}

void GrabThread::progress(const AbsOperation *operation, uint32_t message, void *) {
    auto *run = static_cast<GrabThread *>(operation->context);
    // Called without the mutex, so the hook may call the locking getters.
    if (run->onMessage) {
        run->onMessage(operation, message);
    }
    std::lock_guard<std::mutex> lock(run->mutex_);
    run->messages_.push_back(message);
    run->changed_.notify_all();
}

bool GrabThread::waitForMessage(const std::function<bool(uint32_t)> &match) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t seen = 0;
    // A match leaves `seen` on the matching message, so a match at index 1 of 2 still counts after
    // the grab ended. Only a finished grab with `seen` at the end means no match.
    return changed_.wait_for(lock, patience_, [&] {
        for (; seen < messages_.size(); ++seen) {
            if (match(messages_[seen])) {
                return true;
            }
        }
        return done_;
    }) && !(done_ && seen == messages_.size());
}

bool GrabThread::waitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done = changed_.wait_for(lock, patience_, [this] { return done_; });
    lock.unlock();
    if (done && thread_.joinable()) {
        thread_.join();
    }
    return done;
}

int32_t GrabThread::status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

AbsImage *GrabThread::image() {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}

std::vector<uint32_t> GrabThread::messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::chrono::steady_clock::time_point GrabThread::returnedAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return returnedAt_;
}

}  // namespace bxtest
