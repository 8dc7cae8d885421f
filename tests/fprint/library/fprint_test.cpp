// Behaviour of the libfprint reader library on libfprint's virtual image reader: enumeration,
// capture, progress messages, cancels, rejected images, device errors, unplug and shutdown.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fprint/fprint_fixture.h"

namespace bxtest {
namespace {

// Reader images carry one byte per pixel here, so a full frame is 256 x 360 = 92160 bytes. The
// sending side and expectImage both use these two constants and must stay in step.
constexpr int32_t kWidth = 256;
constexpr int32_t kHeight = 360;

// Predicate for waitForMessage that accepts whatever comes first. Tests use it to learn that a
// grab is under way before they cancel, close, unplug or shut down beneath it.
bool anyMessage(uint32_t) {
    return true;
}

// The grab ended with the very pixels of `sent`, at 500 dpi (the virtual reader has no
// resolution of its own).
void expectImage(GrabRun &run, const std::vector<unsigned char> &sent) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. Inside the helper it
    // keeps the lines below from reading an image that a failed grab never delivered.
    ASSERT_EQ(run.status(), 0);
    const AbsImage *image = run.image();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, static_cast<uint32_t>(kWidth));
    EXPECT_EQ(image->height, static_cast<uint32_t>(kHeight));
    EXPECT_EQ(image->horizontalResolution, 500u);
    EXPECT_EQ(image->verticalResolution, 500u);
    EXPECT_EQ(std::memcmp(absImagePixels(image), sent.data(), sent.size()), 0)
        << "the pixels differ from those sent";
}

// Grabs once more on `connection` and checks the image comes through: the reader is usable.
void expectCaptureWorks(uint32_t connection, VirtualSensor &sensor, uint32_t number) {
    // `number` serves twice, as the operation number and as ridgeImage's argument. Callers pass a
    // number that no earlier cancel on the connection has named, so that an old cancel cannot be
    // mistaken for the cause of a failure.
    GrabRun run;
    run.start(connection, number);
    const auto pixels = ridgeImage(kWidth, kHeight, number);
    ASSERT_TRUE(sensor.sendImage(kWidth, kHeight, pixels));
    ASSERT_TRUE(run.waitDone());
    expectImage(run, pixels);
}

TEST_F(FprintTest, EnumerationNamesTheReaderByOneStableString) {
    EXPECT_FALSE(device_.empty());
    // Comparing whole vectors checks the count too: an empty list or a second entry fails just as
    // a changed string does.
    EXPECT_EQ(enumerate(), std::vector<std::string>{device_}) << "the string changed";
    uint32_t connection = 0;
    ASSERT_EQ(ABSOpen(device_.c_str(), &connection), 0);
    EXPECT_EQ(enumerate(), std::vector<std::string>{device_}) << "an open reader is still there";

    // None of the three opens below may succeed, so `other` is never closed. The string with an
    // "x" appended shows that a name must match in full, not merely begin like a reader's.
    uint32_t other = 0;
    EXPECT_NE(ABSOpen(device_.c_str(), &other), 0) << "one connection per reader";
    EXPECT_NE(ABSOpen((device_ + "x").c_str(), &other), 0);
    EXPECT_NE(ABSOpen("", &other), 0);

    EXPECT_EQ(ABSClose(connection), 0);
    EXPECT_NE(ABSClose(connection), 0) << "a closed handle is gone";
    // The open writes a fresh handle into `connection`. Nothing here expects it to equal the
    // closed one.
    ASSERT_EQ(ABSOpen(device_.c_str(), &connection), 0) << "reopening works";
    EXPECT_EQ(ABSClose(connection), 0);
}

TEST_F(FprintTest, CapturesDeliverTheVeryPixelsSentWithOneFingerOnMessageEach) {
    const uint32_t connection = openReader();
    for (uint32_t round = 1; round <= 2; ++round) {
        GrabRun run;
        // Both rounds use operation number 40: a number may be used again on the same connection
        // once its earlier grab has ended.
        run.start(connection, 40);
        const auto pixels = ridgeImage(kWidth, kHeight, round);
        ASSERT_TRUE(sensor_.sendImage(kWidth, kHeight, pixels));
        ASSERT_TRUE(run.waitDone());
        expectImage(run, pixels);
        // The finger touched once per image: one message in 0x3xxxxxxx, which callers turn into
        // one finger-down/finger-up pair; the others (place finger, removed) lie outside it.
        int fingerOn = 0;
        for (uint32_t message : run.messages()) {
            fingerOn += isFingerOnMessage(message) ? 1 : 0;
        }
        EXPECT_EQ(fingerOn, 1) << "round " << round;
        // With exactly one finger-on message counted above, a total greater than one proves that
        // messages of other kinds were delivered as well.
        EXPECT_GT(run.messages().size(), 1u) << "round " << round;
    }
    EXPECT_EQ(ABSClose(connection), 0);
}

// The three moments at which a cancel can meet a grab: while it runs, from inside its own progress
// report, and before it has begun.
enum class CancelWay { kFromAnotherThread, kFromTheProgressCallback, kBeforeTheGrab };

class CancelTest : public FprintTest, public ::testing::WithParamInterface<CancelWay> {};

// No image is sent: only the cancel can end the grab. The next grab must capture at once.
TEST_P(CancelTest, EndsTheGrabAndTheNextOneCaptures) {
    const uint32_t connection = openReader();
    {
        // The block ends this run's life before expectCaptureWorks starts a run of its own on the
        // same connection.
        GrabRun run;
        switch (GetParam()) {
            case CancelWay::kFromAnotherThread:
                run.start(connection, 5);
                // Without this wait the cancel could overtake the start of the grab, and the case
                // would become kBeforeTheGrab.
                ASSERT_TRUE(run.waitForMessage(anyMessage));
                EXPECT_EQ(ABSCancelOperation(connection, 5), 0);
                break;
            case CancelWay::kFromTheProgressCallback:
                // The callback is set before start, as messages may arrive as soon as the grab
                // runs. It may be called more than once, so the cancel can be repeated for
                // operation 5, and its result is not checked here.
                run.onMessage = [connection](const AbsOperation *operation, uint32_t) {
                    ABSCancelOperation(connection, operation->number);
                };
                run.start(connection, 5);
                break;
            case CancelWay::kBeforeTheGrab:
                // A cancel that comes first still returns 0 and has to be remembered until grab 5
                // starts. If it were forgotten, nothing would end that grab, for no image is sent,
                // and waitDone below would fail.
                EXPECT_EQ(ABSCancelOperation(connection, 5), 0);
                run.start(connection, 5);
                break;
        }
        ASSERT_TRUE(run.waitDone()) << "the cancel did not end the grab";
        EXPECT_NE(run.status(), 0);
        EXPECT_EQ(run.image(), nullptr);
    }
    // Operation 6 follows the cancelled 5, so a cancel that lingered on the connection and struck
    // the next grab would show up here.
    expectCaptureWorks(connection, sensor_, 6);
    EXPECT_EQ(ABSClose(connection), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, CancelTest,
                         ::testing::Values(CancelWay::kFromAnotherThread,
                                           CancelWay::kFromTheProgressCallback,
                                           CancelWay::kBeforeTheGrab));

TEST_F(FprintTest, ACancelOfAnotherOperationLeavesTheGrabRunning) {
    const uint32_t connection = openReader();
    GrabRun run;
    run.start(connection, 8);
    ASSERT_TRUE(run.waitForMessage(anyMessage));
    // The cancel names 9 while 8 is running. It still returns 0, so success means that the
    // connection was valid, not that something was stopped.
    EXPECT_EQ(ABSCancelOperation(connection, 9), 0);
    const auto pixels = ridgeImage(kWidth, kHeight, 8);
    ASSERT_TRUE(sensor_.sendImage(kWidth, kHeight, pixels));
    ASSERT_TRUE(run.waitDone());
    expectImage(run, pixels);
    EXPECT_EQ(ABSClose(connection), 0);
}

TEST_F(FprintTest, RepeatedStartAndCancelLeaveTheReaderUsable) {
    const uint32_t connection = openReader();
    for (uint32_t round = 0; round < 20; ++round) {
        GrabRun run;
        run.start(connection, 100 + round);
        // Even rounds cancel a grab that has already reported a message. Odd rounds cancel right
        // after start, when the grab may not have begun. Each round has its own number, 100 to
        // 119, so no cancel can count for another round.
        if (round % 2 == 0) {
            ASSERT_TRUE(run.waitForMessage(anyMessage));
        }
        EXPECT_EQ(ABSCancelOperation(connection, 100 + round), 0);
        ASSERT_TRUE(run.waitDone()) << "round " << round;
        EXPECT_NE(run.status(), 0);
    }
    expectCaptureWorks(connection, sensor_, 3);
    EXPECT_EQ(ABSClose(connection), 0);
}

// Enumerations and stray cancels from several threads while grabs start and get cancelled.
TEST_F(FprintTest, CallsFromManyThreadsAtOnceStayConsistent) {
    const uint32_t connection = openReader();
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t) {
        // Three threads make 30 passes each, 90 listings and 90 cancels in all. Their numbers,
        // 1000 to 1002, never meet the grabs' 200 to 209, so these cancels must stop nothing. `t`
        // is captured by value because the loop goes on changing it.
        others.emplace_back([this, connection, t] {
            for (int i = 0; i < 30; ++i) {
                EXPECT_EQ(enumerate(), std::vector<std::string>{device_});
                EXPECT_EQ(ABSCancelOperation(connection, 1000u + static_cast<uint32_t>(t)), 0);
            }
        });
    }
    for (uint32_t round = 0; round < 10; ++round) {
        GrabRun run;
        run.start(connection, 200 + round);
        ASSERT_TRUE(run.waitForMessage(anyMessage));
        EXPECT_EQ(ABSCancelOperation(connection, 200 + round), 0);
        ASSERT_TRUE(run.waitDone());
        EXPECT_NE(run.status(), 0);
    }
    // The threads use the fixture and the connection, so they are joined before the close. A
    // std::thread destroyed while still joinable would also end the process.
    for (std::thread &t : others) {
        t.join();
    }
    expectCaptureWorks(connection, sensor_, 4);
    EXPECT_EQ(ABSClose(connection), 0);
}

TEST_F(FprintTest, AGrabWithATimeoutEndsWhenItRunsOut) {
    const uint32_t connection = openReader();
    GrabRun run;
    // The third argument is the timeout. No image and no cancel follow, so only its expiry can end
    // the grab.
    run.start(connection, 12, 50);
    ASSERT_TRUE(run.waitDone());
    EXPECT_NE(run.status(), 0);
    expectCaptureWorks(connection, sensor_, 13);
    EXPECT_EQ(ABSClose(connection), 0);
}

TEST_F(FprintTest, ASecondGrabOnABusyConnectionIsRefused) {
    const uint32_t connection = openReader();
    GrabRun run;
    run.start(connection, 20);
    ASSERT_TRUE(run.waitForMessage(anyMessage));
    AbsOperation operation{21, nullptr, nullptr, 0, ABS_OPERATION_FLAGS};
    // The pointer starts out non-null on purpose and is never read through. Had it started as
    // null, the check after the refused grab would pass even if ABSGrab left the output untouched.
    AbsImage *image = reinterpret_cast<AbsImage *>(&operation);
    EXPECT_NE(ABSGrab(connection, &operation, ABS_PURPOSE_ENROLL, &image, ABS_GRAB_FLAGS), 0);
    EXPECT_EQ(image, nullptr);
    // The image sent now must reach grab 20, which shows that the refused grab 21 neither ended it
    // nor took its place.
    const auto pixels = ridgeImage(kWidth, kHeight, 20);
    ASSERT_TRUE(sensor_.sendImage(kWidth, kHeight, pixels));
    ASSERT_TRUE(run.waitDone());
    expectImage(run, pixels);
    EXPECT_EQ(ABSClose(connection), 0);
}

// What libfprint rejects before an image exists: the finger simply goes on again.
struct Rejected {
    // Becomes the end of the test's name, so it must be unique within the suite and hold only
    // characters that GoogleTest allows in names.
    const char *name;
    int32_t width;  // negative: a header-only message (width, height)
    int32_t height;
    bool blank;  // a uniform image, in which no minutia can be found
};

class RejectedTest : public FprintTest, public ::testing::WithParamInterface<Rejected> {};

TEST_P(RejectedTest, DoesNotEndTheGrab) {
    const Rejected &reject = GetParam();
    const uint32_t connection = openReader();
    GrabRun run;
    run.start(connection, 30);
    // The negative width is sorted out before any size is computed: -1 cast to size_t would become
    // a huge number. RetryError therefore sends just the pair (-1, 0), while TinyImage sends 20 x
    // 20 = 400 bytes.
    if (reject.width < 0) {
        ASSERT_TRUE(sensor_.send(reject.width, reject.height));
    } else {
        const size_t size = static_cast<size_t>(reject.width) * static_cast<size_t>(reject.height);
        ASSERT_TRUE(sensor_.sendImage(reject.width, reject.height,
                                      reject.blank
                                          ? std::vector<unsigned char>(size, 200)
                                          : ridgeImage(static_cast<uint32_t>(reject.width),
                                                       static_cast<uint32_t>(reject.height), 30)));
    }
    // No second start: the grab begun above is still waiting. It must deliver this image and not
    // the rejected one, which expectImage tells by size and pixels.
    const auto pixels = ridgeImage(kWidth, kHeight, 31);
    ASSERT_TRUE(sensor_.sendImage(kWidth, kHeight, pixels));
    ASSERT_TRUE(run.waitDone());
    expectImage(run, pixels);
    EXPECT_EQ(ABSClose(connection), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RejectedTest,
                         ::testing::Values(Rejected{"RetryError", -1, 0, false},
                                           Rejected{"BlankImage", kWidth, kHeight, true},
                                           Rejected{"TinyImage", 20, 20, false}),
                         [](const ::testing::TestParamInfo<Rejected> &info) {
                             return std::string(info.param.name);
                         });

// The virtual reader drops a client that announces an unrealistic size; the grab waits on for
// the next client.
class OversizedTest : public FprintTest,
                      public ::testing::WithParamInterface<std::pair<int32_t, int32_t>> {};

TEST_P(OversizedTest, IsDroppedAndTheGrabGoesOn) {
    const uint32_t connection = openReader();
    GrabRun run;
    run.start(connection, 35);
    ASSERT_TRUE(sensor_.send(GetParam().first, GetParam().second));
    // The drop has to be seen before reconnecting, because the image below needs a new client
    // connection. The wait is bounded, so a reader that keeps the client fails the test instead of
    // hanging it.
    ASSERT_TRUE(sensor_.waitDropped(static_cast<int>(bxtest::hangBoundMs())));
    ASSERT_TRUE(sensor_.connect(socket_));
    const auto pixels = ridgeImage(kWidth, kHeight, 35);
    ASSERT_TRUE(sensor_.sendImage(kWidth, kHeight, pixels));
    ASSERT_TRUE(run.waitDone());
    expectImage(run, pixels);
    EXPECT_EQ(ABSClose(connection), 0);
}

// Each pair has one oversized side and one small one, so width and height are each tested alone.
INSTANTIATE_TEST_SUITE_P(Sizes, OversizedTest,
                         ::testing::Values(std::make_pair(6000, 20), std::make_pair(20, 6000)));

// Errors the device reports: each fails the grab (a too-hot reader is never hidden).
class DeviceErrorTest : public FprintTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(DeviceErrorTest, FailsTheGrabCleanly) {
    const uint32_t connection = openReader();
    GrabRun run;
    run.start(connection, 50);
    ASSERT_TRUE(run.waitForMessage(anyMessage));
    ASSERT_TRUE(sensor_.sendDeviceError(GetParam()));
    ASSERT_TRUE(run.waitDone());
    EXPECT_NE(run.status(), 0);
    EXPECT_EQ(run.image(), nullptr);
    uint32_t ignored = 0;
    // This result is left open, since a close after a device error may or may not report it. The
    // second close must fail, which proves that the first released the handle either way.
    ABSClose(connection);
    EXPECT_NE(ABSClose(connection), 0);
    // This holds for code 0x100 too, although it is labelled as removed: an error report alone
    // leaves the reader listed and able to be opened again.
    EXPECT_EQ(enumerate().size(), 1u) << "an error report is no unplug";
    ASSERT_EQ(ABSOpen(device_.c_str(), &ignored), 0);
    EXPECT_EQ(ABSClose(ignored), 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, DeviceErrorTest,
                         ::testing::Values(0 /* general */, 0x100 /* removed */,
                                           0x101 /* too hot */));

TEST_F(FprintTest, UnplugDuringACaptureEndsItAndTheReaderLeavesTheList) {
    const uint32_t connection = openReader();
    GrabRun run;
    run.start(connection, 60);
    ASSERT_TRUE(run.waitForMessage(anyMessage));
    // Unlike the error codes in DeviceErrorTest, this takes the reader itself away: it leaves the
    // list while the connection is still open, and its string no longer opens.
    ASSERT_TRUE(sensor_.sendUnplug());
    ASSERT_TRUE(run.waitDone());
    EXPECT_NE(run.status(), 0);
    EXPECT_TRUE(enumerate().empty()) << "an unplugged reader is gone even before its close";
    EXPECT_NE(ABSClose(connection), 0) << "the close reports the removal";
    EXPECT_NE(ABSClose(connection), 0) << "and released the handle all the same";
    EXPECT_TRUE(enumerate().empty());
    uint32_t again = 0;
    EXPECT_NE(ABSOpen(device_.c_str(), &again), 0);
}

TEST_F(FprintTest, CloseFromAnotherThreadEndsTheGrab) {
    const uint32_t connection = openReader();
    GrabRun run;
    run.start(connection, 70);
    ASSERT_TRUE(run.waitForMessage(anyMessage));
    // The close comes while the grab is still running on the same connection. It must succeed and
    // end the grab, with no cancel sent first.
    EXPECT_EQ(ABSClose(connection), 0);
    ASSERT_TRUE(run.waitDone());
    EXPECT_NE(run.status(), 0);
    // A cancel fails on a closed handle, whereas on an open one it returns 0 even for a number
    // that is not running.
    EXPECT_NE(ABSCancelOperation(connection, 70), 0) << "the handle is gone";
}

TEST_F(FprintTest, TerminateEndsARunningGrabAndLaterCallsFail) {
    const uint32_t connection = openReader();
    // Taken before the shutdown and freed after it, to show that the list's memory does not depend
    // on the library still being initialised.
    AbsDeviceList *list = nullptr;
    ASSERT_EQ(ABSEnumerateDevices("usb", &list), 0);
    GrabRun run;
    run.start(connection, 80);
    ASSERT_TRUE(run.waitForMessage(anyMessage));
    EXPECT_EQ(terminate(), 0);
    ASSERT_TRUE(run.waitDone());
    EXPECT_NE(run.status(), 0);

    EXPECT_EQ(ABSFree(list), 0) << "a list outlives the library's shutdown";
    AbsDeviceList *after = nullptr;
    EXPECT_NE(ABSEnumerateDevices("usb", &after), 0);
    EXPECT_EQ(after, nullptr);
    AbsOperation operation{81, nullptr, nullptr, 0, ABS_OPERATION_FLAGS};
    AbsImage *image = nullptr;
    EXPECT_NE(ABSGrab(connection, &operation, ABS_PURPOSE_ENROLL, &image, ABS_GRAB_FLAGS), 0);
    EXPECT_NE(ABSCancelOperation(connection, 81), 0);
    EXPECT_NE(ABSClose(connection), 0);
    // A terminate without a matching initialise is an error.
    EXPECT_NE(ABSTerminate(), 0);
}

TEST_F(FprintTest, InitializeNestsAndOnlyTheLastTerminateShutsDown) {
    // The fixture has initialised once, so the count goes 1, 2 here, 1 after ABSTerminate, when
    // listing still works, and 0 after terminate(), when it fails.
    ASSERT_EQ(ABSInitialize(), 0);
    EXPECT_EQ(ABSTerminate(), 0);
    EXPECT_EQ(enumerate(), std::vector<std::string>{device_}) << "still initialised once";
    EXPECT_EQ(terminate(), 0);
    AbsDeviceList *list = nullptr;
    EXPECT_NE(ABSEnumerateDevices("usb", &list), 0);
    // A new context after the last terminate: the reader comes back.
    ASSERT_EQ(ABSInitialize(), 0);
    // Only the number of readers is compared, so the test does not depend on the device string
    // staying the same across a restart.
    EXPECT_EQ(enumerate().size(), 1u);
    EXPECT_EQ(ABSTerminate(), 0);
}

TEST_F(FprintTest, BadArgumentsAndForeignPointersAreRefused) {
    AbsDeviceList *list = nullptr;
    EXPECT_NE(ABSEnumerateDevices(nullptr, &list), 0);
    EXPECT_NE(ABSEnumerateDevices("usb", nullptr), 0);
    uint32_t connection = 0;
    EXPECT_NE(ABSOpen(nullptr, &connection), 0);
    EXPECT_NE(ABSOpen(device_.c_str(), nullptr), 0);
    connection = openReader();
    AbsImage *image = nullptr;
    EXPECT_NE(ABSGrab(connection, nullptr, ABS_PURPOSE_ENROLL, &image, ABS_GRAB_FLAGS), 0);
    AbsOperation operation{1, nullptr, nullptr, 0, ABS_OPERATION_FLAGS};
    EXPECT_NE(ABSGrab(connection, &operation, ABS_PURPOSE_ENROLL, nullptr, ABS_GRAB_FLAGS), 0);
    // One connection is open, so the next number up stands for a handle that was never given out.
    EXPECT_NE(ABSGrab(connection + 1, &operation, ABS_PURPOSE_ENROLL, &image, ABS_GRAB_FLAGS), 0);
    EXPECT_NE(ABSCancelOperation(connection + 1, 1), 0);

    EXPECT_EQ(ABSFree(nullptr), 0);
    // The address of a stack variable: ABSFree has to recognise the blocks it handed out and
    // refuse others, where a plain free() would corrupt the heap or abort.
    int local = 0;
    EXPECT_NE(ABSFree(&local), 0);
    ASSERT_EQ(ABSEnumerateDevices("usb", &list), 0);
    EXPECT_EQ(ABSFree(list), 0);
    EXPECT_NE(ABSFree(list), 0) << "a second free of one list";
    EXPECT_EQ(ABSClose(connection), 0);
}

}  // namespace
}  // namespace bxtest
