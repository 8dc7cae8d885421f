// Fixture of the libfprint reader-library tests: a fresh virtual image reader per test (its socket
// in a new temporary folder), and a grab run on a thread of its own with the tests' patience.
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

#include "fprint/grab_thread.h"
#include "fprint/virtual_sensor.h"
#include "reader/bsapi.h"
#include "support/bounds.h"

namespace bxtest {

// Generous bound for every wait: reaching it means a hang, not slowness.
inline const std::chrono::seconds kPatience = hangBound();

inline bool isFingerOnMessage(uint32_t message) {
    return (message >> 28) == 0x3u;
}

// A grab on its own thread, with the tests' patience.
class GrabRun : public GrabThread {
  public:
    GrabRun() : GrabThread(kPatience) {}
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
