// The helper processes that host libfprint, killed, aborted or stopped while the host calls the
// library: the call in flight returns, nothing crashes, a reader whose own helper died comes back
// under a new device string by itself (served by a new helper, with no new ABSInitialize), a
// reader survives the death of the helper that lists the readers under its string, and after
// ABSTerminate no descriptor and no child process is left over.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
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

// A bound of the library far beyond every patience of the tests (50 minutes).
constexpr const char *kFarBound = "3000000";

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
        ASSERT_TRUE(makeVirtualReaderFolder("bxfprint-fault", &folder_, &socket_));
        // The helpers' hold points (fprint/test_hooks.h) and the notes of what they held.
        setenv("BXFPRINT_TEST_DIR", folder_.c_str(), 1);
        // Every bound of the library far beyond the test's patience: a call on a dead helper
        // that waited for a reply or a bound instead of failing at once fails the test. Only a
        // stopped helper must be given up on by a bound, the ping's: 5 s scaled for the build,
        // which a running helper (it answers a ping in microseconds) never comes near however
        // loaded the machine, and which keeps each such case within a minute under TSan.
        const auto *param = ::testing::UnitTest::GetInstance()->current_test_info()->value_param();
        const bool stops = param != nullptr && GetParam().fault == Fault::kStop;
        const auto alive = std::chrono::milliseconds(scaled(std::chrono::seconds(5))).count();
        setenv("BXFPRINT_DEVICE_BOUND_MS", kFarBound, 1);
        setenv("BXFPRINT_HELPER_BOUND_MS", stops ? std::to_string(alive).c_str() : kFarBound, 1);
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
        unsetenv("BXFPRINT_DEVICE_BOUND_MS");
        unsetenv("BXFPRINT_TEST_DIR");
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

    // Asks the next process that reaches `point` to hold there (fprint/test_hooks.h).
    void hold(const std::string &point) const { std::ofstream(folder_ + "/hold-" + point).flush(); }

    // Waits (bounded) until a process holds at `point`; its pid, or -1.
    pid_t held(const std::string &point) const {
        const std::string prefix = "held-" + point + "-";
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            for (const auto &entry : std::filesystem::directory_iterator(folder_, error)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind(prefix, 0) == 0) {
                    return static_cast<pid_t>(std::atoi(name.c_str() + prefix.size()));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no process held at " << point;
        return -1;
    }

    // The status of a call that must return within the patience. One that does not holds the
    // library for good (its teardown would wait for it): the program ends here, failed, rather
    // than hang until its watchdog.
    static int32_t finished(std::future<int32_t> &call, const char *what) {
        if (call.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << what << " did not return within " << kPatience.count() << " s";
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(1);
        }
        return call.get();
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
        // The watcher's reaping of the dead helper waits until the close below waits for it.
        hold("reaping");
        if (c.fault == Fault::kStop) {
            kill(pid, SIGSTOP);
        }
        strike(pid, c.fault);
        if (!run.waitDone()) {
            ADD_FAILURE() << "the grab did not return";
            _exit(1);  // the grab holds the library for good: see finished()
        }
        EXPECT_EQ(run.status(), -7) << "the grab on a dead helper did not fail as removed";
        GrabRun after;
        after.start(connection, 8);
        ASSERT_TRUE(after.waitDone());
        EXPECT_EQ(after.status(), -7) << "a grab on the dead helper's connection";
        EXPECT_GT(held("reaping"), 0);
        EXPECT_EQ(ABSClose(connection), 0);
        EXPECT_EQ(children(), std::set<pid_t>{listing}) << "the reader's helper was not reaped";
    } else if (c.phase == Phase::kOpen) {
        hold("open");
        auto call = std::async(std::launch::async,
                               [&]() -> int32_t { return ABSOpen(device_.c_str(), &connection); });
        // The open's own helper holds the open: it is surely in flight.
        const pid_t pid = held("open");
        ASSERT_GT(pid, 0);
        EXPECT_NE(pid, listing);
        strike(pid, c.fault);
        EXPECT_EQ(finished(call, "the open"), -7) << "the open on a dead helper";
    } else {
        // The listing helper holds the request: the call is surely in flight when the fault comes.
        hold(c.phase == Phase::kEnumerate ? "enumerate" : "shutdown");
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
        EXPECT_EQ(held(c.phase == Phase::kEnumerate ? "enumerate" : "shutdown"), listing);
        if (c.fault == Fault::kStop) {
            kill(listing, SIGSTOP);
        }
        strike(listing, c.fault);
        const int32_t status = finished(call, "the call");
        if (c.phase == Phase::kTerminate) {
            EXPECT_EQ(status, 0);
            return;  // TearDown checks that nothing is left over
        }
        // The list fails (it does not come back empty) while no listing helper runs.
        EXPECT_EQ(status, -7) << "the enumeration on a dead helper";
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
    hold("enumerate");  // held by the listing helper, asked first
    auto listed = std::async(std::launch::async, [&] {
        AbsDeviceList *list = nullptr;
        const int32_t status = ABSEnumerateDevices("usb", &list);
        ABSFree(list);
        return status;
    });
    EXPECT_EQ(held("enumerate"), listing);
    kill(listing, SIGKILL);
    EXPECT_EQ(finished(listed, "the list"), -7) << "the list on a dead listing helper";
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
