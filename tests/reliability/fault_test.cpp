// Faults at every reader-library boundary: each call failing, on the first or the Nth call or
// for a long run, odd device lists, grabs that never return until cancelled, a library that
// ignores the first cancel, and a cancel that comes before its grab has started. Each gives its
// documented result or fallback; the fixture checks that nothing leaks.
#include <future>
#include <set>

#include "reliability_fixture.h"
#include "support/simulator_checks.h"

namespace bxtest {
namespace {

constexpr const char *kA = "usb:0483:2016:fault-a";
constexpr const char *kB = "usb:0483:2016:fault-b";

TEST_F(ReliabilityTest, LibraryThatCannotStartGivesStartFailedEveryTimeAndIsNeverTerminated) {
    ASSERT_GE(bxsim_attach(kA), 1);
    bxsim_fail(BXSIM_CALL_INITIALIZE, 0, 3, -77);
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(driver().initialize(&Model::plug), -8);
        EXPECT_EQ(driver().finalize(), -9);
    }
    EXPECT_EQ(shim::calls(shim::Call::Enumerate), 0u) << "no monitor without a library";
    EXPECT_EQ(shim::calls(shim::Call::Terminate), 0u) << "nothing to undo";
    EXPECT_EQ(simStats().init_depth, 0);
    ASSERT_EQ(driver().initialize(&Model::plug), 0);
    EXPECT_TRUE(model().waitFor([](const Model::Counts &c) { return c.plugged == 1; }));
}

// A long run of failing enumerations changes nothing, even when the readers have gone meanwhile;
// the first successful one then removes them. Failures on the Nth call behave the same.
TEST_F(ReliabilityTest, FailingEnumerationsChangeNothingUntilOneSucceeds) {
    ownLibrary();
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_GE(bxsim_attach(kB), 1);
    ASSERT_TRUE(pass());
    const std::vector<std::string> ids = model().liveIds();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_EQ(start(ids[0]), 0);

    bxsim_fail(BXSIM_CALL_ENUMERATE, 0, 500, -5);
    bxsim_detach(kB);
    for (int i = 0; i < 500; ++i) {
        ASSERT_FALSE(pass()) << "failure " << i;
    }
    EXPECT_EQ(model().counts().unplugged, 0u);
    EXPECT_EQ(driver().optionalOperation1(ids[1].c_str(), 0), -6) << "still registered";
    EXPECT_EQ(simStats().lists_outstanding, 0u);

    // The 501st succeeds: kB goes. Then only the third call from now fails.
    ASSERT_TRUE(pass());
    EXPECT_EQ(model().goneIds(), std::vector<std::string>{ids[1]});
    bxsim_fail(BXSIM_CALL_ENUMERATE, 2, 1, 0);
    EXPECT_TRUE(pass());
    EXPECT_TRUE(pass());
    EXPECT_FALSE(pass());
    EXPECT_TRUE(pass());
    EXPECT_EQ(model().counts().unplugged, 1u);
    EXPECT_EQ(stop(ids[0]), 0);
}

// A successful enumeration that reports no reader (count 0), although the simulator still has
// them, removes every registered reader newest first; they come back under new ids.
TEST_F(ReliabilityTest, EmptyListRemovesEveryReaderNewestFirst) {
    ownLibrary();
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_GE(bxsim_attach(kB), 1);
    ASSERT_TRUE(pass());
    const std::vector<std::string> ids = model().liveIds();
    ASSERT_EQ(start(ids[1]), 0);
    shim::overrideLists({}, 1);
    ASSERT_TRUE(pass());
    EXPECT_EQ(model().goneIds(), (std::vector<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(simStats().open_connections, 0u);
    ASSERT_TRUE(pass());
    EXPECT_EQ(model().counts().plugged, 4u);
}

// Lists no simulator reader can produce: an empty string, strings of 299 and 300 bytes, one that
// fills its whole 516-byte item with no NUL, duplicates, non-ASCII bytes, bytes after the NUL.
TEST_F(ReliabilityTest, OddDeviceListsAreReadOnlyUpToTheNulAndOnlyFittingStringsRegister) {
    ownLibrary();
    const std::string fits(299, 'f'), tooLong(300, 't'), full(516, 'u');
    const std::string nonAscii = "usb:\xff\xfe\x80:\xc3\xa9";
    const std::string tail1("usb:same\0first-junk", 19), tail2("usb:same\0other-junk", 19);
    shim::overrideLists(
        {"", fits, tooLong, full, std::string(515, 'm'), fits, nonAscii, tail1, tail2}, 2);
    ASSERT_TRUE(pass());
    EXPECT_EQ(model().counts().plugged, 4u) << "\"\", 299 bytes, non-ASCII, usb:same";
    ASSERT_TRUE(pass());
    EXPECT_EQ(model().counts().plugged, 4u) << "the same list again changes nothing";
    EXPECT_EQ(model().counts().unplugged, 0u);
    shim::overrideLists({std::string("usb:same\0third", 14)}, 1);
    ASSERT_TRUE(pass());
    EXPECT_EQ(model().counts().unplugged, 3u);
    EXPECT_EQ(model().liveIds().size(), 1u);
    // None of them exists in the simulator: opening fails and leaves the reader idle.
    const std::string survivor = lastPlugged();
    EXPECT_EQ(start(survivor), -13);
    EXPECT_EQ(stop(survivor), -12);
}

TEST_F(ReliabilityTest, ListWhoseSizeCannotBeCountedIsRefusedLikeAFailedEnumeration) {
    ownLibrary();
    ASSERT_GE(bxsim_attach("usb:0483:2016:counted"), 1);
    ASSERT_TRUE(pass());
    ASSERT_EQ(model().liveIds().size(), 1u);
    // count + 1 does not fit in 32 bits: sized from it, the pass would write past its tables.
    shim::overrideLists({"usb:0483:2016:counted"}, 1, UINT32_MAX);
    EXPECT_FALSE(pass());
    EXPECT_EQ(shim::ownListsOutstanding(), 0u) << "the refused list is released";
    EXPECT_EQ(model().counts().plugged, 1u);
    EXPECT_EQ(model().counts().unplugged, 0u) << "a refused list changes nothing";
    ASSERT_TRUE(pass());
    EXPECT_EQ(model().liveIds().size(), 1u);
}

TEST_F(ReliabilityTest, FailedOpensGiveOpenFailedAndLeaveTheReaderStartable) {
    ownLibrary();
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_TRUE(pass());
    const std::string id = lastPlugged();
    ASSERT_EQ(start(id), 0);
    ASSERT_EQ(stop(id), 0);
    bxsim_fail(BXSIM_CALL_OPEN, 1, 2, -21);  // the second and third open from now
    ASSERT_EQ(start(id), 0);
    ASSERT_EQ(stop(id), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(start(id), -13);
        EXPECT_EQ(stop(id), -12) << "not capturing after a failed open";
        EXPECT_EQ(simStats().open_connections, 0u);
    }
    EXPECT_EQ(start(id), 0);
    EXPECT_EQ(stop(id), 0);
}

// Grab outcomes: every capture ends with stop returning 0, whatever the grab does.
enum class GrabFault {
    FailsFromTheSecondCall,  // grabs 2..4 fail, then images flow again
    FailsForever,            // every grab fails at once; capture retries silently
    NeverReturnsUntilCancelled,
    IgnoresTheFirstCancel,       // the stop's cancel is ignored; the re-cancel ends the grab
    CancelBeforeTheGrabStarts,   // the stop's cancel reaches no grab; a later one must
    CancelBeforeAnIgnoringGrab,  // both at once
};

class GrabFaults : public ReliabilityTest, public ::testing::WithParamInterface<GrabFault> {};

TEST_P(GrabFaults, StopAlwaysEndsTheCaptureAndFailuresSendNoEvent) {
    const GrabFault fault = GetParam();
    ownLibrary();
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_TRUE(pass());
    const std::string id = lastPlugged();
    Gate grabEntered, grabMayStart;
    std::atomic<bool> first{true};
    switch (fault) {
        case GrabFault::FailsFromTheSecondCall:
            bxsim_set_instant(1);
            bxsim_fail(BXSIM_CALL_GRAB, 1, 3, 0);
            break;
        case GrabFault::FailsForever:
            bxsim_fail(BXSIM_CALL_GRAB, 0, BXSIM_FOREVER, 0);
            break;
        case GrabFault::NeverReturnsUntilCancelled:
            break;
        case GrabFault::IgnoresTheFirstCancel:
            bxsim_set_ignore_foreign_cancel(1);
            break;
        case GrabFault::CancelBeforeAnIgnoringGrab:
            bxsim_set_ignore_foreign_cancel(1);
            [[fallthrough]];
        case GrabFault::CancelBeforeTheGrabStarts:
            shim::setHook([&](shim::Call call) {
                if (call == shim::Call::Grab && first.exchange(false)) {
                    grabEntered.open();
                    grabMayStart.wait();
                }
            });
            break;
    }
    ASSERT_EQ(start(id), 0);
    std::future<int32_t> stopper;
    switch (fault) {
        case GrabFault::FailsFromTheSecondCall:
            ASSERT_TRUE(waitImages(3)) << "images resume after the failures";
            break;
        case GrabFault::FailsForever:
            ASSERT_TRUE(shim::waitCalls(shim::Call::Grab, 3, kBound));
            break;
        case GrabFault::NeverReturnsUntilCancelled:
        case GrabFault::IgnoresTheFirstCancel:
            ASSERT_EQ(bxsim_wait_grab_waiting(kA, 1, kBoundMs), 0);
            break;
        case GrabFault::CancelBeforeTheGrabStarts:
        case GrabFault::CancelBeforeAnIgnoringGrab: {
            ASSERT_TRUE(grabEntered.wait());
            const uint64_t cancels = shim::calls(shim::Call::Cancel);
            stopper = std::async(std::launch::async, [&] { return stop(id); });
            // Returned, not only entered: the cancel has reached the simulator before the grab.
            ASSERT_TRUE(shim::waitReturned(shim::Call::Cancel, cancels + 1, kBound));
            grabMayStart.open();  // the grab starts only now, after its cancel
            break;
        }
    }
    if (!stopper.valid()) {
        stopper = std::async(std::launch::async, [&] { return stop(id); });
    }
    ASSERT_EQ(stopper.wait_for(kBound), std::future_status::ready) << "stop hangs";
    EXPECT_EQ(stopper.get(), 0);
    shim::setHook(nullptr);
    EXPECT_EQ(simStats().open_connections, 0u);
    EXPECT_EQ(bxsim_wait_no_grab(kBoundMs), 0);

    const std::vector<bxsim_grab_record> grabs = grabLog();
    const std::vector<bxsim_cancel_record> cancels = cancelLog();
    ASSERT_FALSE(grabs.empty());
    switch (fault) {
        case GrabFault::FailsFromTheSecondCall:
            ASSERT_GE(grabs.size(), 5u);
            EXPECT_EQ(grabs[0].status, 0);
            for (size_t i = 1; i < 4; ++i) {
                EXPECT_NE(grabs[i].status, 0) << i;
            }
            EXPECT_EQ(grabs[4].status, 0);
            break;
        case GrabFault::FailsForever:
            EXPECT_EQ(model().counts().statuses, 0u) << "a failed grab reports nothing";
            break;
        case GrabFault::NeverReturnsUntilCancelled:
            EXPECT_EQ(grabs.back().status, BXSIM_STATUS_CANCELLED);
            EXPECT_EQ(model().counts().statuses, 0u);
            break;
        case GrabFault::IgnoresTheFirstCancel:
        case GrabFault::CancelBeforeAnIgnoringGrab:
            EXPECT_TRUE(std::any_of(cancels.begin(), cancels.end(),
                                    [](const bxsim_cancel_record &r) { return r.ignored; }));
            EXPECT_TRUE(std::any_of(
                cancels.begin(), cancels.end(),
                [](const bxsim_cancel_record &r) { return r.on_grabbing_thread && r.matched; }))
                << "the progress callback cancels on the grabbing thread";
            EXPECT_EQ(grabs.back().status, BXSIM_STATUS_CANCELLED);
            break;
        case GrabFault::CancelBeforeTheGrabStarts:
            ASSERT_GE(cancels.size(), 2u);
            EXPECT_EQ(cancels.front().matched, 0) << "the first cancel came before its grab";
            EXPECT_TRUE(std::any_of(cancels.begin(), cancels.end(),
                                    [](const bxsim_cancel_record &r) { return r.matched; }));
            EXPECT_EQ(grabs.back().status, BXSIM_STATUS_CANCELLED);
            break;
    }
}

std::string grabFaultName(const ::testing::TestParamInfo<GrabFault> &info) {
    static const char *names[] = {"FailsFromTheSecondCall",     "FailsForever",
                                  "NeverReturnsUntilCancelled", "IgnoresTheFirstCancel",
                                  "CancelBeforeTheGrabStarts",  "CancelBeforeAnIgnoringGrab"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GrabFaults,
    ::testing::Values(GrabFault::FailsFromTheSecondCall, GrabFault::FailsForever,
                      GrabFault::NeverReturnsUntilCancelled, GrabFault::IgnoresTheFirstCancel,
                      GrabFault::CancelBeforeTheGrabStarts, GrabFault::CancelBeforeAnIgnoringGrab),
    grabFaultName);

}  // namespace
}  // namespace bxtest
