// The reader library's fault cases on real readers, replayed: each test runs inside umockdev with
// the one recording it names attached (CMake starts it through replay.sh with a filter, 16 times
// in a row). Every recording holds one capture; what a driver does after it is the fault under
// test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fprint/fprint_fixture.h"
#include "support/bounds.h"
#include "support/png_file.h"

namespace bxtest {
namespace {

// libfprint's expected image of the recording: the green channel of its RGB capture.png.
std::vector<unsigned char> expectedPixels(const std::string &recording) {
    const Png png = readPng(std::string(BXTEST_RECORDINGS) + "/" + recording + "/capture.png");
    EXPECT_TRUE(png.ok) << png.error;
    std::vector<unsigned char> green;
    for (size_t i = 1; i < png.pixels.size(); i += 3) {
        green.push_back(png.pixels[i]);
    }
    return green;
}

class Replayed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("UMOCKDEV_DIR"), nullptr) << "run through tests/fprint/replay.sh";
        setenv("BXFPRINT_DEVICE_BOUND_MS", std::to_string(deviceBoundMs()).c_str(), 0);
        ASSERT_EQ(ABSInitialize(), 0);
        AbsDeviceList *list = nullptr;
        ASSERT_EQ(ABSEnumerateDevices("usb", &list), 0);
        ASSERT_EQ(list->count, 1u);
        device_ = absDeviceListItem(list, 0);
        ABSFree(list);
        ASSERT_EQ(ABSOpen(device_.c_str(), &connection_), 0);
    }

    void TearDown() override { EXPECT_EQ(ABSTerminate(), 0) << "terminate hung or failed"; }

    // A device that never answers is given up on after 5 s (scaled for the build): short enough
    // for 16 runs, long enough that a slow replay on a busy machine never meets it. The case that
    // waits out the bound on purpose (five times in a run: the grab's cancel, the close, and the
    // shutdown's three) has one of its own: still far above what an open or a listing of a
    // replayed reader takes, and 3 runs of it take seconds, not minutes.
    static long deviceBoundMs() {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const long plainMs = name == "Egis0570DeviceThatNeverAnswersIsGivenUpOn" ? 500 : 5000;
        return plainMs * slowdown();
    }

    // The recording's one capture: libfprint's very image.
    void expectTheRecordedImage(const char *recording, uint32_t number) {
        GrabRun run;
        run.start(connection_, number);
        ASSERT_TRUE(run.waitDone());
        ASSERT_EQ(run.status(), 0);
        const auto pixels = expectedPixels(recording);
        const AbsImage *image = run.image();
        ASSERT_EQ(static_cast<size_t>(image->width) * image->height, pixels.size());
        EXPECT_EQ(std::memcmp(absImagePixels(image), pixels.data(), pixels.size()), 0);
        EXPECT_EQ(image->horizontalResolution, 500u) << "libfprint 1.94.5 reports no resolution";
    }

    // Waits (bounded) until the list holds one reader, named otherwise than `old`; "" if never.
    static std::string waitForReaderOtherThan(const std::string &old) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            AbsDeviceList *list = nullptr;
            // A call while the helper goes down may fail: it is asked again.
            if (ABSEnumerateDevices("usb", &list) == 0) {
                std::string found = list->count == 1 ? absDeviceListItem(list, 0) : "";
                ABSFree(list);
                if (!found.empty() && found != old) {
                    return found;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    std::string device_;
    uint32_t connection_ = 0;
};

// The device string names the driver and where the reader sits on the bus.
TEST_F(Replayed, Vfs0050DeviceStringNamesDriverAndBusPlace) {
    EXPECT_EQ(device_.rfind("fprint:vfs0050:usb:", 0), 0u) << device_;
    EXPECT_NE(device_.find('#'), std::string::npos) << device_;
}

// vfs0050 drops a cancel that reaches it while it activates, and the capture then never ends:
// grabs that time out almost at once are cancelled during activation, again and again.
TEST_F(Replayed, Vfs0050CancelDuringActivationEndsTheGrab) {
    for (uint32_t round = 1; round <= 8; ++round) {
        GrabRun run;
        run.start(connection_, round, 1);
        ASSERT_TRUE(run.waitDone()) << "round " << round << ": the cancelled grab never ended";
        EXPECT_NE(run.status(), 0) << "round " << round;
    }
    EXPECT_EQ(ABSClose(connection_), 0);
}

// A capture that failed while the driver activated leaves libfprint's device mid-activation:
// another capture (activating twice) or a close and open (uru4000's interrupt handler) would
// abort the process. The helper ends itself instead, and the reader comes back under a new device
// string, served by a new helper, with no new ABSInitialize. The recording (uru4000-4500-stalls)
// stalls the second activation's first transfer, so that activation fails at once; a transfer
// the recording lacks would wait out uru4000's own 5 s timeout in every run. (umockdev plays a
// recording once per replay, not once per process, and its ioctl socket may refuse a second
// process: whether the new helper can open the reader is umockdev's business; that it answers,
// and in bounds, is ours.)
TEST_F(Replayed, Uru4000CaptureAfterAFailedOneComesBackInANewHelper) {
    expectTheRecordedImage("uru4000-4500", 1);
    for (uint32_t number = 2; number <= 3; ++number) {
        GrabRun run;
        run.start(connection_, number);
        ASSERT_TRUE(run.waitDone()) << "grab " << number;
        EXPECT_NE(run.status(), 0) << "grab " << number << " has no traffic to succeed with";
    }
    const std::string again = waitForReaderOtherThan(device_);
    ASSERT_FALSE(again.empty()) << "the reader did not come back";
    uint32_t stale = 0;
    EXPECT_NE(ABSOpen(device_.c_str(), &stale), 0) << "the old device string still opens";
    EXPECT_EQ(ABSClose(connection_), 0) << "the old connection went with its helper";
    if (ABSOpen(again.c_str(), &connection_) == 0) {
        EXPECT_EQ(ABSClose(connection_), 0);
    }
}

// egis0570 cannot finish a cancelled capture that is not in the recording: the call never
// completes. The grab, the close and the shutdown each give up after the bound.
TEST_F(Replayed, Egis0570DeviceThatNeverAnswersIsGivenUpOn) {
    expectTheRecordedImage("egis0570", 1);
    GrabRun run;
    run.start(connection_, 2);
    ASSERT_TRUE(run.waitForMessage([](uint32_t) { return true; }));
    EXPECT_EQ(ABSCancelOperation(connection_, 2), 0);
    ASSERT_TRUE(run.waitDone()) << "the grab waited without bound";
    EXPECT_NE(run.status(), 0);
    EXPECT_NE(ABSClose(connection_), 0) << "a close that never completed reported success";
}

}  // namespace
}  // namespace bxtest
