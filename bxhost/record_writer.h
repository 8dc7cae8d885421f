// record's image writer: one thread writes the session's PNG files in order from a queue bounded
// in images and bytes, so a reader faster than the disk holds its capture thread back instead of
// filling memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "bxhost/encode.h"
#include "bxhost/result.h"

namespace bxhost {

class RecordWriter {
  public:
    // Told of the first failure, on the writer's thread or a pushing one, with no lock held.
    using Failed = std::function<void(const std::string &error)>;
    // At most `maxImages` images and `maxBytes` of pixels wait; a push waits at most `maxWait`
    // for room. Once an image has failed, nothing more is written: the recording has failed.
    RecordWriter(size_t maxImages, size_t maxBytes, std::chrono::milliseconds maxWait,
                 Failed failed);
    ~RecordWriter();  // writes what is queued, then joins the thread
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    // Queues `image` (its path set), waiting while the queue is full. Returns false, queuing
    // nothing, when the writer failed already or no room came within the bound; the reason is
    // then what finish() returns. Any thread.
    bool push(CapturedImage image);

    // Waits until every queued image is written (or failed); fails with the first failure.
    Status finish();

  private:
    void run();
    // Keeps `error` as the failure if it is the first; returns whether it was.
    bool failLocked(const std::string &error);

    const Failed failed_;
    const size_t maxImages_;
    const size_t maxBytes_;
    const std::chrono::milliseconds maxWait_;
    // Owner: this writer. Rule: guards queue_, bytes_, busy_, error_ and closing_; the writer
    // thread waits on work_, pushes on room_, finish() on room_ as well.
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<CapturedImage> queue_;
    size_t bytes_ = 0;
    bool busy_ = false;     // an image taken off the queue is being written
    std::string error_;     // the first failure
    bool closing_ = false;  // set once by the destructor: drain, then end
    // Owner: this writer. Rule: started by the constructor, joined by the destructor.
    std::thread thread_;
};

}  // namespace bxhost
