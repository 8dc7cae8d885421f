// The driver's main paths on the simulated reader library: lifecycle and result codes, ids and
// their order, hot-plug passes, unplug of capturing readers, finalize, and bounded input.
#include "driver_fixture.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "reader_shim.h"

namespace bxtest {
namespace {

// Runs the driver against a simulated reader library and checks the codes it returns, the events
// it sends and the library resources it gives back. A test attaches readers by device string,
// initializes the driver with the recorder's plug callback and waits for event 21, which announces
// a reader's id; event 20 announces its removal. The driver's monitor thread enumerates in passes,
// so a change shows up only with a later pass, and tests wait on recorded events, finished passes
// or simulator counters before they check.
constexpr const char *kA = "usb:0001:0002:reader-a";
constexpr const char *kB = "usb:0001:0003:reader-b";

// One registered reader is taken through its states, and the order of steps matters because each
// code depends on the state before it: -9 is finalize without initialize, -7 a second initialize,
// -4 an id not registered, -12 a stop while idle, -11 a start while capturing.
TEST_F(DriverTest, ResultCodesOfTheLifecycleAndOfUnknownIds) {
    EXPECT_STREQ(driver().getName(), "Upek");
    EXPECT_EQ(start("Upek1"), -4) << "before initialize";
    EXPECT_EQ(driver().stopCapture("Upek1"), -4);
    EXPECT_EQ(driver().finalize(), -9);

    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    EXPECT_EQ(driver().initialize(&Recorder::plug), -7);
    ASSERT_TRUE(waitPlug("Upek1", 21));
    EXPECT_STREQ(driver().getName(), "Upek");

    // Near misses of the one registered id Upek1: another number, other case, no number, a
    // trailing space, and a number of ten billion, which does not fit 32 bits. The lookup must
    // match the whole id exactly.
    for (const char *unknown : {"Upek2", "upek1", "Upek", "", "Upek1 ", "Upek10000000000"}) {
        EXPECT_EQ(start(unknown), -4) << unknown;
        EXPECT_EQ(driver().stopCapture(unknown), -4) << unknown;
        EXPECT_EQ(driver().optionalOperation2(unknown), -4) << unknown;
    }
    EXPECT_EQ(start(nullptr), -4);
    EXPECT_EQ(driver().stopCapture(nullptr), -4);
    EXPECT_EQ(driver().optionalOperation1(nullptr, 1), -4);

    BxCaptureBase &base = driver();
    using Unary = int32_t (BxCaptureBase::*)(const char *, int32_t);
    const Unary unary[] = {&BxCaptureBase::optionalOperation1,  &BxCaptureBase::optionalOperation3,
                           &BxCaptureBase::optionalOperation4,  &BxCaptureBase::optionalOperation5,
                           &BxCaptureBase::optionalOperation6,  &BxCaptureBase::optionalOperation7,
                           &BxCaptureBase::optionalOperation8,  &BxCaptureBase::optionalOperation9,
                           &BxCaptureBase::optionalOperation10, &BxCaptureBase::optionalOperation11,
                           &BxCaptureBase::optionalOperation12, &BxCaptureBase::optionalOperation13,
                           &BxCaptureBase::optionalOperation14};
    for (Unary operation : unary) {
        // A registered id gives -6 whatever the value, while an unregistered one gives -4, so an
        // unknown id takes precedence over a refused operation.
        EXPECT_EQ((base.*operation)("Upek1", -123), -6);
        EXPECT_EQ((base.*operation)("Upek9", 7), -4);
    }
    EXPECT_EQ(base.optionalOperation2("Upek1"), -6);
    EXPECT_EQ(base.optionalOperation15("Upek1", 1, 2), -6);
    EXPECT_EQ(base.optionalOperation16("Upek1", INT32_MIN, INT32_MAX), -6);
    EXPECT_EQ(base.optionalOperation15("Upek9", 1, 2), -4);
    EXPECT_EQ(base.optionalOperation16("Upek9", 1, 2), -4);

    EXPECT_EQ(driver().stopCapture("Upek1"), -12);
    EXPECT_EQ(start("Upek1"), 0);
    EXPECT_EQ(start("Upek1"), -11);
    EXPECT_EQ(driver().stopCapture("Upek1"), 0);
    EXPECT_EQ(driver().stopCapture("Upek1"), -12);
    // One failed open is armed. It must leave the reader registered and idle: the next start would
    // answer -4 if the reader were gone and -11 if it still counted as capturing.
    bxsim_fail(BXSIM_CALL_OPEN, 0, 1, 0);
    EXPECT_EQ(start("Upek1"), -13);
    EXPECT_EQ(start("Upek1"), 0) << "startable after a failed open";

    EXPECT_EQ(driver().finalize(), 0);
    EXPECT_EQ(driver().finalize(), -9);
    EXPECT_EQ(start("Upek1"), -4) << "gone with finalize";
}

TEST_F(DriverTest, LibraryThatCannotStartGivesStartFailedAndChangesNothing) {
    bxsim_fail(BXSIM_CALL_INITIALIZE, 0, 1, 0);
    EXPECT_EQ(driver().initialize(&Recorder::plug), -8);
    EXPECT_EQ(stats().init_depth, 0);
    EXPECT_EQ(driver().finalize(), -9);
    EXPECT_EQ(driver().initialize(&Recorder::plug), 0);
    EXPECT_EQ(driver().finalize(), 0);
}

TEST_F(DriverTest, IdsFollowListOrderAndAreNeverReused) {
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_GE(bxsim_attach(kB), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek2", 21));
    EXPECT_EQ(plugIds(21), (std::vector<std::string>{"Upek1", "Upek2"}));

    // Upek1 is the first device of the list: a finger on it reaches Upek1.
    ASSERT_EQ(start("Upek1"), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kA, 1, bxtest::hangBoundMs()), 0);
    bxsim_place_finger(kA);
    ASSERT_TRUE(recorder().waitForCount(Event::Image, "Upek1", -1, 1));

    ASSERT_EQ(driver().finalize(), 0);
    EXPECT_TRUE(plugIds(20).empty()) << "finalize sends no event 20";
    recorder().clear();
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek4", 21));
    EXPECT_EQ(plugIds(21), (std::vector<std::string>{"Upek3", "Upek4"}));
    EXPECT_EQ(start("Upek1"), -4);
}

TEST_F(DriverTest, RemovalsComeNewestFirstAfterTheAdditionsOfTheirPass) {
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_GE(bxsim_attach(kB), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek2", 21));
    bxsim_detach_all();
    ASSERT_GE(bxsim_attach("usb:0001:0009:reader-c"), 1);
    ASSERT_TRUE(waitPlug("Upek1", 20));
    std::vector<Event> events = recorder().events();
    // The full sequence is 21 for Upek1, Upek2 and Upek3, then 20 for Upek2 and Upek1. Waiting for
    // the removal of Upek1, the last of them, means all five are recorded.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2].id, "Upek3");
    EXPECT_EQ(events[2].code, 21) << "additions before removals";
    EXPECT_EQ(events[3].id, "Upek2");
    EXPECT_EQ(events[4].id, "Upek1");
    // Event 20 is sent while the reader is still registered, so the ids are unknown only after the
    // pass has finished.
    ASSERT_TRUE(waitUntilPassesDone(0));
    EXPECT_EQ(start("Upek1"), -4);
    EXPECT_EQ(start("Upek2"), -4);
}

TEST_F(DriverTest, FailedEnumerationChangesNothingAndTheNextComesFiveSecondsLater) {
    // When each enumeration began, taken on the monitor thread as it calls the library (not
    // when the test thread wakes up, which a busy machine delays).
    static std::mutex mutex;
    // Static, so that the hook can use it without a capture; the contents would outlast a run of
    // the test, hence the clear.
    static std::vector<std::chrono::steady_clock::time_point> began;
    began.clear();
    shim::setHook([](shim::Call call) {
        if (call == shim::Call::Enumerate) {
            std::lock_guard<std::mutex> lock(mutex);
            began.push_back(std::chrono::steady_clock::now());
        }
    });
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek1", 21));
    const uint32_t listsBefore = stats().enumerate_calls;  // the next pass is 5 s away
    bxsim_fail(BXSIM_CALL_ENUMERATE, 0, BXSIM_FOREVER, 0);
    bxsim_detach_all();  // a successful pass would remove the reader
    ASSERT_EQ(bxsim_wait_enumerations(listsBefore + 2, bxtest::hangBoundMs()), 0);
    EXPECT_TRUE(plugIds(20).empty());
    EXPECT_EQ(driver().optionalOperation1("Upek1", 0), -6) << "still registered and usable";
    EXPECT_EQ(stats().lists_outstanding, 0u);
    ASSERT_EQ(driver().finalize(), 0);
    shim::setHook(nullptr);
    // The vector is read here without the lock, which relies on finalize having ended the
    // monitor's passes and on the hook being removed.
    ASSERT_GE(began.size(), size_t{listsBefore} + 2);
    // Indexes count from zero: with one enumeration before the fault, began[1] is the first failed
    // one and began[2] the one after the back-off.
    EXPECT_GE(began[listsBefore + 1] - began[listsBefore],
              std::chrono::milliseconds(bx::BxCaptureUpek::kFailedEnumerationBackoffMs))
        << "back-off after a failed enumeration";
}

TEST_F(DriverTest, FinalizeDuringTheBackOffEndsItAndSendsNothing) {
    // A back-off longer than any test runs: only finalize can end it, so a finalize that waited
    // it out fails at the hang bound, whatever the machine's speed.
    useDriver(24u * 3600u * 1000u);
    ASSERT_GE(bxsim_attach(kA), 1);
    bxsim_fail(BXSIM_CALL_ENUMERATE, 0, 1, 0);  // only the first enumeration fails
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_EQ(bxsim_wait_enumerations(1, bxtest::hangBoundMs()), 0);
    // finalize runs on its own thread so that the test can bound the wait. std::launch::async is
    // needed, since a deferred call would not start until get, and wait_for would never report
    // ready.
    auto finalized = std::async(std::launch::async, [this] { return driver().finalize(); });
    ASSERT_EQ(finalized.wait_for(bxtest::hangBound()), std::future_status::ready)
        << "finalize waits out the back-off";
    EXPECT_EQ(finalized.get(), 0);
    EXPECT_EQ(stats().enumerate_calls, 1u) << "no pass once finalize has ended the back-off";
    EXPECT_TRUE(recorder().events().empty()) << "the attached reader was never announced";
}

TEST_F(DriverTest, ReattachBetweenPassesKeepsTheIdAndReplugAfterAPassGetsANewOne) {
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek1", 21));
    bxsim_detach(kA);
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_TRUE(waitUntilPassesDone(1));
    EXPECT_EQ(recorder().events().size(), 1u) << "same device string: no event";
    bxsim_detach(kA);
    // Waiting for event 20 makes sure that a pass has seen the list without the device; only then
    // does the same string count as a new reader.
    ASSERT_TRUE(waitPlug("Upek1", 20));
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_TRUE(waitPlug("Upek2", 21));
    EXPECT_EQ(start("Upek1"), -4);
    EXPECT_EQ(start("Upek2"), 0);
}

TEST_F(DriverTest, DuplicateDeviceStringsGiveOneReaderAndAnEmptyListRemovesAll) {
    ASSERT_GE(bxsim_attach(kA), 1);
    // The list holds three entries but two distinct strings. kB must become Upek2, not Upek3: the
    // duplicate uses up no number.
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_GE(bxsim_attach(kB), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek2", 21));
    ASSERT_TRUE(waitUntilPassesDone(1));
    EXPECT_EQ(plugIds(21), (std::vector<std::string>{"Upek1", "Upek2"}));
    bxsim_detach_all();
    ASSERT_TRUE(waitPlug("Upek1", 20));
    EXPECT_EQ(plugIds(20), (std::vector<std::string>{"Upek2", "Upek1"}));
}

TEST_F(DriverTest, DeviceStringsThatDoNotFitAreNeverRegistered) {
    // With the terminating null these take 300, 301 and 516 bytes, so the first two lie on either
    // side of the limit.
    const std::string fits(299, 'f');
    const std::string tooLong(300, 'l');
    const std::string longest(515, 'x');
    ASSERT_GE(bxsim_attach(tooLong.c_str()), 1);
    ASSERT_GE(bxsim_attach(longest.c_str()), 1);
    ASSERT_GE(bxsim_attach(fits.c_str()), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek1", 21));
    // A string stored cut short would not match the list on the next pass, and its reader would be
    // removed and added anew, so a further pass is awaited.
    ASSERT_TRUE(waitUntilPassesDone(1));
    EXPECT_EQ(plugIds(21), (std::vector<std::string>{"Upek1"})) << "no flapping either";
    EXPECT_TRUE(plugIds(20).empty());
    ASSERT_EQ(start("Upek1"), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(fits.c_str(), 1, bxtest::hangBoundMs()), 0)
        << "the 299-byte reader";
}

TEST_F(DriverTest, IdsStopAtSixDigitsNeverTruncatedOrRepeated) {
    // With the counter at 999998 the next id is Upek999999, and the second and third reader would
    // need seven digits.
    bx::BxCaptureUpek::setSensorCounterForTesting(999998);
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_GE(bxsim_attach(kB), 1);
    ASSERT_GE(bxsim_attach("usb:0001:0004:reader-c"), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek999999", 21));
    ASSERT_TRUE(waitUntilPassesDone(1));
    EXPECT_EQ(plugIds(21), (std::vector<std::string>{"Upek999999"}));
    EXPECT_TRUE(plugIds(20).empty()) << "no flapping for the readers left out";
    EXPECT_EQ(start("Upek999999"), 0);
}

TEST_F(DriverTest, StartInsidePluggedAndStopInsideUnplugged) {
    // A promise accepts one value and throws on a second, so the hook relies on one plugged and
    // one unplugged event.
    std::promise<int32_t> startAnswer, stopAnswer;
    recorder().setHook([&](const Event &event) {
        if (event.kind != Event::Plug) {
            return;
        }
        if (event.code == 21) {
            startAnswer.set_value(start(event.id.c_str()));
        } else {
            stopAnswer.set_value(driver().stopCapture(event.id.c_str()));
        }
    });
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_GE(bxsim_attach(kA), 1);
    auto started = startAnswer.get_future();
    ASSERT_EQ(started.wait_for(kPassWait), std::future_status::ready);
    EXPECT_EQ(started.get(), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting(kA, 1, bxtest::hangBoundMs()), 0);
    bxsim_place_finger(kA);
    ASSERT_TRUE(recorder().waitForCount(Event::Status, "Upek1", 10, 1));
    bxsim_detach(kA);
    auto stopped = stopAnswer.get_future();
    ASSERT_EQ(stopped.wait_for(kPassWait), std::future_status::ready);
    // The answer is 0 and not -4 or -12: during event 20 the reader is still registered and its
    // capture still counts as running. After the pass the id is unknown.
    EXPECT_EQ(stopped.get(), 0);
    ASSERT_TRUE(waitUntilPassesDone(0));
    EXPECT_EQ(driver().stopCapture("Upek1"), -4);
    EXPECT_EQ(stats().open_connections, 0u);
}

TEST_F(DriverTest, UnpluggedCapturingReaderIsStoppedThenSilent) {
    bxsim_set_instant(1);
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek1", 21));
    ASSERT_EQ(start("Upek1"), 0);
    ASSERT_TRUE(recorder().waitForCount(Event::Image, "Upek1", -1, 3));
    bxsim_detach(kA);
    ASSERT_TRUE(waitPlug("Upek1", 20));
    ASSERT_TRUE(waitUntilPassesDone(0));
    EXPECT_EQ(start("Upek1"), -4);
    EXPECT_EQ(stats().open_connections, 0u) << "capture stopped, connection closed";
    // The count is taken after the removing pass, then compared after one more pass, which gives a
    // late callback time to show up.
    const size_t settled = recorder().events().size();
    ASSERT_TRUE(waitUntilPassesDone(0));
    EXPECT_EQ(recorder().events().size(), settled) << "no callback once the reader is deleted";
}

TEST_F(DriverTest, FinalizeStopsEveryCaptureAndReleasesEverything) {
    bxsim_set_instant(1);
    ASSERT_GE(bxsim_attach(kA), 1);
    ASSERT_GE(bxsim_attach(kB), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("Upek2", 21));
    ASSERT_EQ(start("Upek1"), 0);
    ASSERT_EQ(start("Upek2"), 0);
    ASSERT_TRUE(recorder().waitForCount(Event::Image, "Upek2", -1, 3));
    ASSERT_EQ(driver().finalize(), 0);
    // Taken as soon as finalize returns, with both readers started before it: an event recorded
    // later than this would change the count checked at the end.
    const size_t settled = recorder().events().size();
    EXPECT_TRUE(plugIds(20).empty());
    bxsim_stats after = stats();
    EXPECT_EQ(after.open_connections, 0u);
    EXPECT_EQ(after.grabs_running, 0u);
    EXPECT_EQ(after.init_depth, 0);
    EXPECT_EQ(after.images_outstanding, 0u);
    EXPECT_EQ(after.lists_outstanding, 0u);
    EXPECT_EQ(recorder().events().size(), settled);
}

TEST_F(DriverTest, EnumerationUsesTheUsbMask) {
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    // No reader is attached, so there is no event to wait for; the enumeration count shows that a
    // mask has been passed.
    ASSERT_EQ(bxsim_wait_enumerations(1, bxtest::hangBoundMs()), 0);
    char mask[16] = {};
    ASSERT_GE(bxsim_last_enumerate_mask(mask, sizeof mask), 0);
    EXPECT_STREQ(mask, "usb");
}

}  // namespace
}  // namespace bxtest
