// Fixture of the libfprint reader-library tests: a fresh virtual image reader per test (its socket
// in a new temporary folder), and a grab run on a thread of its own that the test can watch.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fprint/virtual_sensor.h"
#include "reader/bsapi.h"
#include "support/bounds.h"

namespace bxtest {

// Generous bound for every wait: reaching it means a hang, not slowness.
inline const std::chrono::seconds kPatience = hangBound();

inline bool isFingerOnMessage(uint32_t message) {
    return (message >> 28) == 0x3u;
}

// Runs one ABSGrab on its own thread and records its progress messages.
class GrabRun {
  public:
    // Called on the grabbing thread for every message, before it is recorded.
    std::function<void(const AbsOperation *, uint32_t)> onMessage;

    GrabRun() = default;
    ~GrabRun();
    GrabRun(const GrabRun &) = delete;
    GrabRun &operator=(const GrabRun &) = delete;

    void start(uint32_t connection, uint32_t number, int32_t timeoutMs = 0);
    // Waits until a message satisfying `match` has come; false when the grab ended first.
    bool waitForMessage(const std::function<bool(uint32_t)> &match);
    // Waits for ABSGrab to return; false on a hang.
    bool waitDone();

    int32_t status();
    AbsImage *image();  // owned by the run; released when it ends
    std::vector<uint32_t> messages();

  private:
    static void progress(const AbsOperation *operation, uint32_t message, void *data);

    AbsOperation operation_{};
    std::thread thread_;
    std::mutex mutex_;  // guards the fields below; waiters use changed_
    std::condition_variable changed_;
    std::vector<uint32_t> messages_;
    bool done_ = false;
    int32_t status_ = 0;
    AbsImage *image_ = nullptr;
};

class FprintTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The device strings of the current enumeration.
    std::vector<std::string> enumerate();
    // Opens the one virtual reader and connects the test client to its socket.
    uint32_t openReader();
    // ABSTerminate now (the test checks what comes after); TearDown then skips it.
    int32_t terminate();

    std::string folder_;
    std::string socket_;
    std::string device_;
    bool initialized_ = false;
    VirtualSensor sensor_;
};

}  // namespace bxtest
