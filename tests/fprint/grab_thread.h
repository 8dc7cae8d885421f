// One grab on a thread of its own that a test or a benchmark can watch: its progress messages,
// its end, its image. Shared by the libfprint tests and bench/fprint_bench.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "reader/bsapi.h"

namespace bxtest {

class GrabThread {
  public:
    // The grab itself: ABSGrab on a connection unless start() is given another.
    using Call = std::function<int32_t(AbsOperation *operation, AbsImage **image)>;
    // Releases the image when the run ends: ABSFree unless set otherwise.
    using Release = std::function<void(AbsImage *image)>;

    // Called on the grabbing thread for every message, before it is recorded.
    std::function<void(const AbsOperation *, uint32_t)> onMessage;

    // `patience`: how long a wait may last before it counts as a hang.
    explicit GrabThread(std::chrono::seconds patience);
    ~GrabThread();
    GrabThread(const GrabThread &) = delete;
    GrabThread &operator=(const GrabThread &) = delete;

    void start(uint32_t connection, uint32_t number, int32_t timeoutMs = 0);
    void start(Call call, Release release, uint32_t number, int32_t timeoutMs = 0);
    // Waits until a message satisfying `match` has come; false when the grab ended first.
    bool waitForMessage(const std::function<bool(uint32_t)> &match);
    // Waits for the grab to return; false on a hang.
    bool waitDone();

    int32_t status();
    AbsImage *image();  // owned by the run; released when it ends
    std::vector<uint32_t> messages();
    // The steady clock's reading when the grab returned, stamped on the grabbing thread.
    std::chrono::steady_clock::time_point returnedAt();

  private:
    static void progress(const AbsOperation *operation, uint32_t message, void *data);

    const std::chrono::seconds patience_;
    AbsOperation operation_{};
    Release release_;
    std::mutex mutex_;  // guards the fields below; waiters use changed_
    std::condition_variable changed_;
    std::vector<uint32_t> messages_;
    bool done_ = false;
    int32_t status_ = 0;
    AbsImage *image_ = nullptr;
    std::chrono::steady_clock::time_point returnedAt_{};
    std::thread
        thread_;  // runs the one grab; started by start(), joined by waitDone() or ~GrabThread
};

}  // namespace bxtest
