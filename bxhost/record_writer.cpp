// The bounded writer of record's PNG files.
#include "bxhost/record_writer.h"

#include <utility>

#include "bxhost/image_writer.h"

namespace bxhost {

RecordWriter::RecordWriter(size_t maxImages, size_t maxBytes, std::chrono::milliseconds maxWait,
                           Failed failed)
    : failed_(std::move(failed)),
      maxImages_(maxImages),
      maxBytes_(maxBytes),
      maxWait_(maxWait),
      thread_([this] { run(); }) {}

bool RecordWriter::failLocked(const std::string &error) {
    if (!error_.empty()) {
        return false;
    }
    error_ = error;
    room_.notify_all();
    return true;
}

RecordWriter::~RecordWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    work_.notify_one();
    thread_.join();
}

bool RecordWriter::push(CapturedImage image) {
    const size_t size = image.pixels.size();
    std::unique_lock<std::mutex> lock(mutex_);
    // One image larger than the whole budget still goes, alone.
    const bool room = room_.wait_for(lock, maxWait_, [&] {
        return !error_.empty() ||
               (queue_.size() < maxImages_ && (queue_.empty() || bytes_ + size <= maxBytes_));
    });
    if (!error_.empty()) {
        return false;
    }
    if (!room) {
        const std::string shown = image.shownPath.empty() ? image.path : image.shownPath;
        const bool first = failLocked("the disk fell behind the readers for more than " +
                                      std::to_string(maxWait_.count() / 1000) + " s: image " +
                                      shown + " not recorded");
        const std::string error = error_;
        lock.unlock();
        if (first && failed_) {
            failed_(error);
        }
        return false;
    }
    bytes_ += size;
    queue_.push_back(std::move(image));
    lock.unlock();
    work_.notify_one();
    return true;
}

Status RecordWriter::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.empty() && !busy_; });
    if (error_.empty()) {
        return {};
    }
    return Failure{error_};
}

void RecordWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        CapturedImage image = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // After a failure the images still queued are dropped: the recording is lost already,
        // and a full disk would refuse each of them in turn.
        const bool write = error_.empty();
        lock.unlock();
        const Status written = write ? writeImage(image, ImageFormat::Png) : Status();
        const std::string error = written ? std::string() : written.message();
        lock.lock();
        busy_ = false;
        bytes_ -= image.pixels.size();
        room_.notify_all();
        if (!error.empty() && failLocked(error) && failed_) {
            lock.unlock();
            failed_(error);
            lock.lock();
        }
    }
}

}  // namespace bxhost
