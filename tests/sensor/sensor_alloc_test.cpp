// A reader whose capture thread cannot be allocated: the connection is closed again and the
// reader stays idle and startable.
#include "sensor_fixture.h"
#include "support/alloc_failure.h"

namespace bxtest {
namespace {

TEST_F(SensorTest, ThreadThatCannotBeAllocatedGivesStartFailedAndClosesTheConnection) {
    bx::BxSensorUpek sensor(kDevice, "Upek1");
    failNthNothrowAllocation(1);
    EXPECT_EQ(sensor.startCapture(&Recorder::status, &Recorder::image, nullptr), -8);
    failNthNothrowAllocation(0);
    EXPECT_EQ(sensor.state(), bx::ReaderState::Idle);
    EXPECT_EQ(stats().open_connections, 0u);
    EXPECT_EQ(stats().open_calls, 1u);
    ASSERT_EQ(sensor.startCapture(&Recorder::status, &Recorder::image, nullptr), 0);
    ASSERT_EQ(stop(sensor), 0);
}

}  // namespace
}  // namespace bxtest
