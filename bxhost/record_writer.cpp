// The bounded writer of record's PNG files.
#include "bxhost/record_writer.h"

#include <utility>

#include "bxhost/image_writer.h"

namespace bxhost {

// Queues images for one thread that writes them as PNG, limiting both their number and their pixel
// bytes. A producer waits a set time for room; a timeout or a failed write leaves an error that
// makes later pushes fail. The caller waits for the queue to drain to collect the first error, and
// the destructor ends the thread.
RecordWriter::RecordWriter(size_t maxImages, size_t maxBytes, std::chrono::milliseconds maxWait)
    : maxImages_(maxImages), maxBytes_(maxBytes), maxWait_(maxWait), thread_([this] { run(); }) {}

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
        error_ = "the disk fell behind the readers for more than " +
                 std::to_string(maxWait_.count() / 1000) + " s: image " + image.path +
                 " not recorded";
        // Other producers waiting for room wake, see the error and give up without sitting out
        // their own wait.
        room_.notify_all();
        return false;
    }
    bytes_ += size;
    queue_.push_back(std::move(image));
    lock.unlock();
    work_.notify_one();
    return true;
}

std::string RecordWriter::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An image being written has already left the queue, so busy_ must clear too.
    room_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return error_;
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
        lock.unlock();
        const std::string error = writeImage(image, ImageFormat::Png);
        lock.lock();
        busy_ = false;
        // Released only after the write, so the image in progress still counts towards maxBytes_,
        // though not towards maxImages_.
        bytes_ -= image.pixels.size();
        if (!error.empty() && error_.empty()) {
            error_ = error;
        }
        room_.notify_all();
    }
}

}  // namespace bxhost
