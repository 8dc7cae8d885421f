// A driver of its own on the simulated reader library, with the simulator's accounting checked
// after each test: library terminated, every connection closed, every list and image freed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "driver/capture_upek.h"
#include "simulator/bxsim.h"
#include "support/bounds.h"
#include "support/recorder.h"
#include "support/simulator_checks.h"

namespace bxtest {

// Far beyond two monitor passes (5 s each), so a missed pass fails rather than hangs, and a slow
// machine never does.
inline const std::chrono::milliseconds kPassWait = scaled(std::chrono::seconds(60));

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bxsim_reset();
        Recorder::instance().clear();
        driver_ = std::make_unique<bx::BxCaptureUpek>();
    }

    void TearDown() override {
        Recorder::instance().clear();
        driver_->finalize();
        driver_.reset();
        expectSimulatorBalanced();
    }

    static bxsim_stats stats() { return simStats(); }

    // A fresh driver whose back-off after a failed enumeration lasts `backoffMs`.
    void useDriver(uint32_t backoffMs) { driver_ = std::make_unique<bx::BxCaptureUpek>(backoffMs); }

    Recorder &recorder() { return Recorder::instance(); }
    bx::BxCaptureUpek &driver() { return *driver_; }

    bool waitPlug(const std::string &id, int32_t code,
                  std::chrono::milliseconds timeout = kPassWait) {
        return recorder().waitForCount(Event::Plug, id, code, 1, timeout);
    }

    // The ids of the plug events with `code`, in the order they came.
    std::vector<std::string> plugIds(int32_t code) {
        std::vector<std::string> ids;
        for (const Event &event : recorder().events()) {
            if (event.kind == Event::Plug && event.code == code) {
                ids.push_back(event.id);
            }
        }
        return ids;
    }

    // Waits until the monitor pass in progress (if any) and `extra` further passes are complete:
    // a pass is complete once the enumeration of the next one has returned.
    static bool waitUntilPassesDone(uint32_t extra) {
        return bxsim_wait_enumerations(stats().enumerate_calls + extra + 1,
                                       static_cast<uint32_t>(kPassWait.count() * (extra + 1))) == 0;
    }

    int32_t start(const char *id) {
        return driver().startCapture(id, &Recorder::status, &Recorder::image, nullptr);
    }

    std::unique_ptr<bx::BxCaptureUpek> driver_;
};

}  // namespace bxtest
