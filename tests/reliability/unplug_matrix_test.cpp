// A reader unplugged at each moment of its life: exactly one event 20 (none when finalize deletes
// it), no callback once it is deleted, its id unknown (-4) afterwards, its connection closed, and
// a new id when the same reader is plugged in again. Passes run on the test's thread
// (runOnePass on a stopped driver), so every moment is reached by handshake, not by timing.
#include <future>
#include <thread>

#include "reliability_fixture.h"

namespace bxtest {
namespace {

constexpr const char *kDevice = "usb:0483:2016:matrix";

enum class Moment {
    Idle,              // registered, not capturing
    Opening,           // startCapture is inside ABSOpen
    BeforeFingerDown,  // a grab waits for a finger
    AfterFingerDown,   // inside StatusCallback 11, before the image
    InImage,           // inside ImageCallback
    WhileStopping,     // inside ImageCallback while a host thread waits in stopCapture
};

const char *name(Moment moment) {
    static const char *names[] = {"Idle",    "Opening",      "BeforeFingerDown", "AfterFingerDown",
                                  "InImage", "WhileStopping"};
    return names[static_cast<int>(moment)];
}

class UnplugAt : public ReliabilityTest, public ::testing::WithParamInterface<Moment> {};

TEST_P(UnplugAt, OneEvent20ThenSilentClosedUnknownAndANewIdOnReplug) {
    const Moment moment = GetParam();
    ownLibrary();
    ASSERT_GE(bxsim_attach(kDevice), 1);
    ASSERT_TRUE(pass());
    const std::string id = lastPlugged();
    ASSERT_FALSE(id.empty());

    Gate held, release;
    std::atomic<bool> fired{false};
    std::future<int32_t> hostCall;  // the start (Opening) or stop (WhileStopping) of a host thread
    const bool inCallback = moment == Moment::AfterFingerDown || moment == Moment::InImage ||
                            moment == Moment::WhileStopping;
    if (moment == Moment::Opening) {
        shim::setHook([&](shim::Call call) {
            if (call == shim::Call::Open) {
                held.open();
                release.wait();
            }
        });
        hostCall = std::async(std::launch::async, [&] { return start(id); });
        ASSERT_TRUE(held.wait());
    } else if (moment != Moment::Idle) {
        model().setAction([&](Model::Kind kind, const std::string &, int32_t code) {
            const bool here =
                (moment == Moment::AfterFingerDown && kind == Model::Status && code == 11) ||
                (moment != Moment::AfterFingerDown && kind == Model::Image);
            if (here && !fired.exchange(true)) {
                held.open();
                release.wait();
            }
        });
        ASSERT_EQ(start(id), 0);
        ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 1, kBoundMs), 0);
        if (inCallback) {
            bxsim_place_finger(kDevice);
            ASSERT_TRUE(held.wait());
        }
        if (moment == Moment::WhileStopping) {
            const uint64_t cancels = shim::calls(shim::Call::Cancel);
            hostCall = std::async(std::launch::async, [&] { return stop(id); });
            // The stop has cleared capturing and cancelled: it now waits for this capture thread.
            ASSERT_TRUE(shim::waitCalls(shim::Call::Cancel, cancels + 1, kBound));
        }
    }

    bxsim_detach(kDevice);
    auto monitor = std::async(std::launch::async, [&] { return pass(); });
    if (moment == Moment::Opening) {
        // startCapture holds the registry lock through ABSOpen, so the pass waits for it.
        release.open();
    }
    // Otherwise event 20 comes while the reader is still held at its moment: the pass does not
    // wait for the capture thread before telling the host.
    ASSERT_TRUE(model().waitFor([](const Model::Counts &c) { return c.unplugged >= 1; }))
        << "no event 20 at " << name(moment);
    release.open();
    ASSERT_EQ(monitor.wait_for(kBound), std::future_status::ready) << "the pass hangs";
    EXPECT_TRUE(monitor.get());
    model().setAction(nullptr);
    shim::setHook(nullptr);

    if (hostCall.valid()) {
        ASSERT_EQ(hostCall.wait_for(kBound), std::future_status::ready);
        const int32_t result = hostCall.get();
        if (moment == Moment::Opening) {
            EXPECT_EQ(result, -13) << "the reader was detached before it was opened";
        } else {
            EXPECT_EQ(result, 0) << "the stop in progress completes";
        }
    }
    EXPECT_EQ(model().counts().unplugged, 1u);
    EXPECT_EQ(simStats().open_connections, 0u);
    EXPECT_EQ(start(id), -4);
    EXPECT_EQ(stop(id), -4);
    EXPECT_EQ(driver().optionalOperation1(id.c_str(), 1), -4);

    ASSERT_GE(bxsim_attach(kDevice), 1);
    ASSERT_TRUE(pass());
    const std::string again = lastPlugged();
    EXPECT_NE(again, id);
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(model().counts().plugged, 2u);
    EXPECT_EQ(driver().optionalOperation1(again.c_str(), 1), -6);
}

INSTANTIATE_TEST_SUITE_P(Moments, UnplugAt,
                         ::testing::Values(Moment::Idle, Moment::Opening, Moment::BeforeFingerDown,
                                           Moment::AfterFingerDown, Moment::InImage,
                                           Moment::WhileStopping),
                         [](const ::testing::TestParamInfo<Moment> &info) {
                             return std::string(name(info.param));
                         });

// Finalize deletes a capturing reader that is unplugged while finalize waits for its capture
// thread: no event 20 at all, the connection closed, and nothing after finalize returns.
TEST_F(ReliabilityTest, UnplugDuringFinalizeSendsNoEvent20) {
    ASSERT_GE(bxsim_attach(kDevice), 1);
    ASSERT_EQ(driver().initialize(&Model::plug), 0);
    ASSERT_TRUE(model().waitFor([](const Model::Counts &c) { return c.plugged >= 1; }));
    const std::string id = lastPlugged();
    Gate held, release;
    std::atomic<bool> fired{false};
    model().setAction([&](Model::Kind kind, const std::string &, int32_t) {
        if (kind == Model::Image && !fired.exchange(true)) {
            held.open();
            release.wait();
        }
    });
    ASSERT_EQ(start(id), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kDevice, 1, kBoundMs), 0);
    bxsim_place_finger(kDevice);
    ASSERT_TRUE(held.wait());
    const uint64_t cancels = shim::calls(shim::Call::Cancel);
    auto finalize = std::async(std::launch::async, [&] { return driver().finalize(); });
    // Finalize has ended the monitor and cancelled the capture: it waits for the capture thread.
    ASSERT_TRUE(shim::waitCalls(shim::Call::Cancel, cancels + 1, kBound));
    bxsim_detach(kDevice);
    release.open();
    ASSERT_EQ(finalize.wait_for(kBound), std::future_status::ready) << "finalize hangs";
    EXPECT_EQ(finalize.get(), 0);
    model().sessionEnded();
    EXPECT_EQ(model().counts().unplugged, 0u);
    EXPECT_EQ(simStats().open_connections, 0u);
    EXPECT_EQ(simStats().init_depth, 0);
    EXPECT_EQ(start(id), -4);

    // Plugged in again and initialized again: a new id.
    ASSERT_GE(bxsim_attach(kDevice), 1);
    ASSERT_EQ(driver().initialize(&Model::plug), 0);
    ASSERT_TRUE(model().waitFor([](const Model::Counts &c) { return c.plugged >= 2; }));
    EXPECT_NE(lastPlugged(), id);
}

}  // namespace
}  // namespace bxtest
