// Minimal reproductions of faults the reliability campaigns found (see FINDINGS.md). Each case
// repeats a short interleaving until it shows the fault or has run clean often enough.
#include <future>

#include "reliability_fixture.h"

namespace bxtest {
namespace {

constexpr const char *kX = "usb:0483:2016:finding-x";
constexpr const char *kY = "usb:0483:2016:finding-y";

// Host thread H stops Y while Y's capture thread is held in its image callback. X's capture
// thread, in its own image callback, calls startCapture(Y) and so waits for H's stop. Once H's
// stop has returned, H stops X: H waits for nothing and is not a driver thread, so the answer
// must be 0, never -10 (X's capture thread no longer waits for H; its recorded wait is stale).
TEST_F(ReliabilityTest, HostStopRightAfterItsOwnStopIsNotRefusedAsOwnThread) {
    ownLibrary();
    ASSERT_GE(bxsim_attach(kX), 1);
    ASSERT_GE(bxsim_attach(kY), 1);
    ASSERT_TRUE(pass());
    const std::vector<std::string> ids = model().liveIds();  // kX first, then kY
    ASSERT_EQ(ids.size(), 2u);
    const std::string x = ids[0], y = ids[1];
    int refused = 0;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
        Gate yHeld, yRelease, xHeld, xGo;
        std::atomic<bool> yFired{false}, xFired{false};
        std::promise<int32_t> xStartsY;
        model().setAction([&](Model::Kind kind, const std::string &id, int32_t) {
            if (kind != Model::Image) {
                return;
            }
            if (id == y && !yFired.exchange(true)) {
                yHeld.open();
                yRelease.wait();
            } else if (id == x && !xFired.exchange(true)) {
                xHeld.open();
                xGo.wait();
                xStartsY.set_value(start(y));  // waits for H's stop of y
            }
        });
        ASSERT_EQ(start(x), 0);
        ASSERT_EQ(start(y), 0);
        ASSERT_EQ(bxsim_wait_grab_waiting(kY, static_cast<uint32_t>(round + 1), kBoundMs), 0);
        bxsim_place_finger(kY);
        ASSERT_TRUE(yHeld.wait());
        ASSERT_EQ(bxsim_wait_grab_waiting(kX, static_cast<uint32_t>(round + 1), kBoundMs), 0);
        bxsim_place_finger(kX);
        ASSERT_TRUE(xHeld.wait());

        const uint64_t cancels = shim::calls(shim::Call::Cancel);
        auto host = std::async(std::launch::async, [&] {
            const int32_t first = stop(y);
            return std::make_pair(first, stop(x));
        });
        ASSERT_TRUE(shim::waitCalls(shim::Call::Cancel, cancels + 1, kBound));
        xGo.open();
        yRelease.open();
        ASSERT_EQ(host.wait_for(kBound), std::future_status::ready) << "deadlock";
        const auto [stoppedY, stoppedX] = host.get();
        auto startedY = xStartsY.get_future();
        ASSERT_EQ(startedY.wait_for(kBound), std::future_status::ready) << "deadlock";
        EXPECT_EQ(stoppedY, 0);
        EXPECT_EQ(startedY.get(), 0);
        if (stoppedX == -10) {
            ++refused;
            ASSERT_EQ(stop(x), 0);
        } else {
            EXPECT_EQ(stoppedX, 0);
        }
        model().setAction(nullptr);
        ASSERT_EQ(stop(y), 0);
    }
    EXPECT_EQ(refused, 0) << "a plain host thread got -10 from stopCapture in " << refused << " of "
                          << kRounds << " rounds";
}

}  // namespace
}  // namespace bxtest
