// The helper processes that host libfprint, killed, aborted or stopped while the host calls the
// library: the call in flight returns, nothing crashes, a reader whose own helper died comes back
// under a new device string by itself (served by a new helper, with no new ABSInitialize), a
// reader survives the death of the helper that lists the readers under its string, and after
// ABSTerminate no descriptor and no child process is left over.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fprint/census.h"
#include "fprint/fprint_fixture.h"
#include "support/bounds.h"

namespace bxtest {
namespace {

constexpr int32_t kWidth = 256;
constexpr int32_t kHeight = 360;

// The helper that lists the readers: the one child of this process while no reader is open
// (gtest starts none).
pid_t lister() {
    return onlyChild(kPatience);
}

enum class Phase { kGrab, kOpen, kEnumerate, kTerminate };
enum class Fault { kKill, kAbort, kStop };

struct Case {
    const char *name;
    Phase phase;
    Fault fault;
};

std::ostream &operator<<(std::ostream &out, const Case &c) {
    return out << c.name;
}

class HelperFault : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/bxfprint-fault-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        socket_ = folder_ + "/reader.sock";
        setenv("FP_VIRTUAL_IMAGE", socket_.c_str(), 1);
        setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
        // A stopped helper is given up on 3 s (scaled for the build) after its ping; a running
        // one answers in microseconds. Only the stopped cases wait that long.
        const auto alive = scaled(std::chrono::seconds(3)).count() * 1000;
        setenv("BXFPRINT_HELPER_BOUND_MS", std::to_string(alive).c_str(), 1);
        fdsBefore_ = descriptors();
        childrenBefore_ = children();
        ASSERT_TRUE(childrenBefore_.empty()) << "the test starts with no child";
        ASSERT_EQ(ABSInitialize(), 0);
        initialized_ = true;
        device_ = onlyReader();
        ASSERT_FALSE(device_.empty());
    }

    void TearDown() override {
        sensor_.disconnect();
        if (initialized_) {
            EXPECT_EQ(ABSTerminate(), 0);
        }
        unsetenv("BXFPRINT_HELPER_BOUND_MS");
        EXPECT_EQ(describe(descriptors()), describe(fdsBefore_)) << "descriptors left over";
        EXPECT_TRUE(children().empty()) << "a child process is left over";
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // The one listed reader, or "" when the list does not hold exactly one.
    static std::string onlyReader() {
        AbsDeviceList *list = nullptr;
        if (ABSEnumerateDevices("usb", &list) != 0) {
            return "";
        }
        std::string found = list->count == 1 ? absDeviceListItem(list, 0) : "";
        ABSFree(list);
        return found;
    }

    // Waits (bounded) for the reader to be listed under a string other than `old`.
    static std::string comesBack(const std::string &old) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string now = onlyReader();
            if (!now.empty() && now != old) {
                return now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    // Opens `device` and captures one image through it: the reader works.
    void captures(const std::string &device, uint32_t number) {
        uint32_t connection = 0;
        ASSERT_EQ(ABSOpen(device.c_str(), &connection), 0);
        sensor_.disconnect();
        ASSERT_TRUE(sensor_.connect(socket_));
        GrabRun run;
        run.start(connection, number);
        const auto pixels = ridgeImage(kWidth, kHeight, number);
        ASSERT_TRUE(sensor_.sendImage(kWidth, kHeight, pixels));
        ASSERT_TRUE(run.waitDone());
        ASSERT_EQ(run.status(), 0);
        EXPECT_EQ(std::memcmp(absImagePixels(run.image()), pixels.data(), pixels.size()), 0);
        EXPECT_EQ(ABSClose(connection), 0);
    }

    std::string folder_, socket_, device_;
    bool initialized_ = false;
    VirtualSensor sensor_;
    std::set<std::string> fdsBefore_;
    std::set<pid_t> childrenBefore_;
};

// Ends the helper as `fault` says: a kill or an abort (a fault of libfprint's: assertion,
// g_error, out of memory), or a stop (a hang: the library must notice by itself).
void strike(pid_t pid, Fault fault) {
    switch (fault) {
        case Fault::kKill:
            kill(pid, SIGKILL);
            break;
        case Fault::kAbort:
            kill(pid, SIGABRT);
            break;
        case Fault::kStop:
            break;  // stopped already
    }
}

TEST_P(HelperFault, TheCallReturnsAndTheReaderComesBack) {
    const Case &c = GetParam();
    const pid_t listing = lister();
    ASSERT_GT(listing, 0);
    uint32_t connection = 0;
    if (c.phase == Phase::kGrab) {
        ASSERT_EQ(ABSOpen(device_.c_str(), &connection), 0);
        // The open started the reader's own helper.
        const pid_t pid = newChild({listing}, kPatience);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(sensor_.connect(socket_));
        GrabRun run;
        run.start(connection, 7);
        // In flight: the helper has answered with the first progress message.
        ASSERT_TRUE(run.waitForMessage([](uint32_t) { return true; }));
        if (c.fault == Fault::kStop) {
            kill(pid, SIGSTOP);
        }
        strike(pid, c.fault);
        ASSERT_TRUE(run.waitDone()) << "the grab did not return";
        EXPECT_NE(run.status(), 0);
        GrabRun after;
        after.start(connection, 8);
        ASSERT_TRUE(after.waitDone());
        EXPECT_NE(after.status(), 0) << "a grab on the dead helper's connection succeeded";
        EXPECT_EQ(ABSClose(connection), 0);
        EXPECT_EQ(children(), std::set<pid_t>{listing}) << "the reader's helper was not reaped";
    } else if (c.phase == Phase::kOpen) {
        auto call = std::async(std::launch::async,
                               [&]() -> int32_t { return ABSOpen(device_.c_str(), &connection); });
        // The open's own helper, killed as soon as it is there: the open is surely in flight.
        const pid_t pid = newChild({listing}, kPatience);
        ASSERT_GT(pid, 0);
        kill(pid, SIGSTOP);
        strike(pid, c.fault);
        ASSERT_EQ(call.wait_for(kPatience), std::future_status::ready) << "the call hung";
        if (call.get() == 0) {
            ABSClose(connection);
        }
    } else {
        // Stopped first, so that the call is surely in flight when the fault comes.
        kill(listing, SIGSTOP);
        auto call = std::async(std::launch::async, [&]() -> int32_t {
            if (c.phase == Phase::kEnumerate) {
                AbsDeviceList *list = nullptr;
                const int32_t status = ABSEnumerateDevices("usb", &list);
                ABSFree(list);
                return status;
            }
            initialized_ = false;
            return ABSTerminate();
        });
        // Give the request time to be written; the verdict does not depend on it (a call made
        // after the fault fails or succeeds just the same, bounded either way).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        strike(listing, c.fault);
        ASSERT_EQ(call.wait_for(kPatience), std::future_status::ready) << "the call hung";
        const int32_t status = call.get();
        if (c.phase == Phase::kTerminate) {
            EXPECT_EQ(status, 0);
            return;  // TearDown checks that nothing is left over
        }
        // The reader itself was never touched: listed again under the same string.
        EXPECT_EQ(comesBack(""), device_);
        captures(device_, 9);
        return;
    }
    const std::string again = comesBack(device_);
    ASSERT_FALSE(again.empty()) << "the reader did not come back";
    uint32_t stale = 0;
    EXPECT_NE(ABSOpen(device_.c_str(), &stale), 0) << "the old device string still opens";
    captures(again, 9);
}

// The listing helper killed while a reader captures in its own helper: the grab goes on and
// gives its image, the list fails (it does not come back empty) while no listing helper runs,
// and the reader is listed again under the same string.
TEST_F(HelperFault, AReaderCapturesOnWhileTheListingHelperDies) {
    const pid_t listing = lister();
    ASSERT_GT(listing, 0);
    uint32_t connection = 0;
    ASSERT_EQ(ABSOpen(device_.c_str(), &connection), 0);
    ASSERT_TRUE(sensor_.connect(socket_));
    GrabRun run;
    run.start(connection, 3);
    ASSERT_TRUE(run.waitForMessage([](uint32_t) { return true; }));
    kill(listing, SIGSTOP);  // held down: the list must fail, not come back empty
    AbsDeviceList *list = nullptr;
    auto listed = std::async(std::launch::async, [&] { return ABSEnumerateDevices("usb", &list); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(listing, SIGKILL);
    ASSERT_EQ(listed.wait_for(kPatience), std::future_status::ready) << "the list hung";
    if (listed.get() == 0) {
        EXPECT_EQ(list->count, 1u) << "a successful list left out a reader that still captures";
    }
    ABSFree(list);
    const auto pixels = ridgeImage(kWidth, kHeight, 3);
    ASSERT_TRUE(sensor_.sendImage(kWidth, kHeight, pixels));
    ASSERT_TRUE(run.waitDone());
    ASSERT_EQ(run.status(), 0) << "the listing helper's death interrupted a capture";
    EXPECT_EQ(std::memcmp(absImagePixels(run.image()), pixels.data(), pixels.size()), 0);
    EXPECT_EQ(comesBack(""), device_) << "the capturing reader changed its string";
    EXPECT_EQ(ABSClose(connection), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperFault,
    ::testing::Values(Case{"KilledDuringAGrab", Phase::kGrab, Fault::kKill},
                      Case{"AbortedDuringAGrab", Phase::kGrab, Fault::kAbort},
                      Case{"StoppedDuringAGrab", Phase::kGrab, Fault::kStop},
                      Case{"KilledDuringAnOpen", Phase::kOpen, Fault::kKill},
                      Case{"KilledDuringAnEnumeration", Phase::kEnumerate, Fault::kKill},
                      Case{"StoppedDuringAnEnumeration", Phase::kEnumerate, Fault::kStop},
                      Case{"KilledDuringTerminate", Phase::kTerminate, Fault::kKill},
                      Case{"StoppedDuringTerminate", Phase::kTerminate, Fault::kStop}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bxtest
