// A reader on the simulated reader library, with the simulator's accounting checked after each
// test: every connection closed, every image freed exactly once, no grab left running.
#pragma once

#include <gtest/gtest.h>

#include "driver/sensor_upek.h"
#include "simulator/bxsim.h"
#include "support/recorder.h"
#include "support/simulator_checks.h"

namespace bxtest {

inline constexpr const char *kDevice = "usb:0001:0007:sensor-test";

// A whole stop of one reader on the calling thread, by the reader's one stop path, as the driver
// takes it: requestStop's answer (-12 not capturing, -10 on its own capture thread), and 0 once
// the capture thread has ended and closed the connection.
inline int32_t stop(bx::BxSensorUpek &sensor) {
    const int32_t requested = sensor.requestStop();
    if (requested == 0) {
        sensor.cancelGrab();
        sensor.completeStop();
    }
    return requested;
}

class SensorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bxsim_reset();
        Recorder::instance().clear();
        ASSERT_EQ(ABSInitialize(), 0);
        ASSERT_GE(bxsim_attach(kDevice), 1);
    }

    void TearDown() override {
        Recorder::instance().clear();
        ASSERT_EQ(bxsim_wait_no_grab(bxtest::hangBoundMs()), 0) << "a grab is still running";
        ABSTerminate();
        expectSimulatorBalanced();
    }

    static bxsim_stats stats() { return simStats(); }

    // Starts capture with the recorder's callbacks and waits until the first grab waits.
    void startAndWaitForGrab(bx::BxSensorUpek &sensor, uint32_t grabsSoFar = 0) {
        ASSERT_EQ(sensor.startCapture(&Recorder::status, &Recorder::image, this), 0);
        ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, grabsSoFar + 1, bxtest::hangBoundMs()), 0);
    }

    Recorder &recorder() { return Recorder::instance(); }
};

}  // namespace bxtest
