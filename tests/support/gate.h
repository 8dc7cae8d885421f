// A one-shot gate: a thread (often inside a callback) blocks on it until the test opens it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/bounds.h"

namespace bxtest {

class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // False, and a failure of the running test, if the gate stays shut for hangBound(): a hang,
    // never a slow machine. A callback that ignores the result still fails the test.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, hangBound(), [this] { return open_; })) {
            return true;
        }
        ADD_FAILURE() << "a gate stayed shut for " << hangBound().count() << " s (hang)";
        return false;
    }

    // Whether the gate opens within `window`, with no failure either way: for a test that holds
    // a thread and watches that something does not happen meanwhile (a correct program never
    // opens the gate, so its verdict does not depend on the window's length).
    bool opensWithin(std::chrono::milliseconds window) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, window, [this] { return open_; });
    }

  private:
    std::mutex mutex_;  // guards open_
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace bxtest
