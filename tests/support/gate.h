// A one-shot gate: a thread (often inside a callback) blocks on it until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bxtest {

class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // False if the gate stays shut for `bound` (a hang, not a slow machine).
    bool wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return open_; });
    }

  private:
    std::mutex mutex_;  // guards open_
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace bxtest
