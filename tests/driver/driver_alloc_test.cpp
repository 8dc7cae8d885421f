// The driver when memory runs out: a monitor thread that cannot be allocated undoes initialize,
// a registry entry or reader that cannot be allocated is skipped and tried again next pass.
#include "driver_fixture.h"
#include "support/alloc_failure.h"

namespace bxtest {
namespace {

constexpr const char *kA = "usb:0001:0002:reader-a";

TEST_F(DriverTest, MonitorThreadThatCannotBeAllocatedTerminatesTheLibraryAgain) {
    failNthNothrowAllocation(1);
    EXPECT_EQ(driver().initialize(&Recorder::plug), -8);
    failNthNothrowAllocation(0);
    EXPECT_EQ(stats().init_depth, 0);
    EXPECT_EQ(stats().initialize_calls, 1u);
    EXPECT_EQ(driver().finalize(), -9);
    EXPECT_EQ(driver().initialize(&Recorder::plug), 0);
}

// The first pass allocates, in order: the monitor's Thread (1, in initialize), the pass's lookup
// table (2: the pass is skipped, the next one makes up for it), the entry (3), the reader (4).
class SkippedReader : public DriverTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(SkippedReader, IsRegisteredOnTheNextPassWithTheIdItWouldHaveHad) {
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_GE(bxsim_attach(kA), 1);  // listed twice: still one reader
    failNthNothrowAllocation(GetParam());
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek1", 21));
    failNthNothrowAllocation(0);
    EXPECT_GE(stats().enumerate_calls, 2u) << "not registered on the first pass";
    ASSERT_TRUE(waitUntilPassesDone(0));
    EXPECT_EQ(recorder().events().size(), 1u);
    EXPECT_EQ(start("Upek1"), 0);
}

INSTANTIATE_TEST_SUITE_P(TableThenEntryThenReader, SkippedReader, ::testing::Values(2u, 3u, 4u));

TEST_F(DriverTest, CaptureThreadThatCannotBeAllocatedGivesStartFailed) {
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek1", 21));
    failNthNothrowAllocation(1);
    EXPECT_EQ(start("Upek1"), -8);
    failNthNothrowAllocation(0);
    EXPECT_EQ(stats().open_connections, 0u);
    EXPECT_EQ(start("Upek1"), 0);
}

}  // namespace
}  // namespace bxtest
