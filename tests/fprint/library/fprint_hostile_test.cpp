// A copy of libbsapi.so beside a stand-in helper that breaks the protocol (hostile_helper.cpp):
// every message from the helper is outside input. Each way of breaking it fails the call in
// flight, a refusal at once and a silence at its bound, and ends that helper; the host does not
// crash, and after ABSTerminate no child process and no descriptor is left over. The same
// stand-in, honest, dies at once whenever it is restarted (the back-off) or sees its reader
// plugged in again (the device strings).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>
#include <sys/types.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fprint/census.h"
#include "reader/bsapi.h"
#include "support/bounds.h"
#include "support/captured_stderr.h"

namespace bxtest {
namespace {

// The copy's calls, looked up by name as a host would.
struct Library {
    decltype(&ABSInitialize) initialize;
    decltype(&ABSTerminate) terminate;
    decltype(&ABSEnumerateDevices) enumerate;
    decltype(&ABSOpen) open;
    decltype(&ABSGrab) grab;
    decltype(&ABSClose) close;
    decltype(&ABSFree) release;
};

const Library &library() {
    static const Library calls = [] {
        void *handle = dlopen(BXTEST_HOSTILE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        auto find = [handle](const char *name) {
            return handle != nullptr ? dlsym(handle, name) : nullptr;
        };
        return Library{
            reinterpret_cast<decltype(&ABSInitialize)>(find("ABSInitialize")),
            reinterpret_cast<decltype(&ABSTerminate)>(find("ABSTerminate")),
            reinterpret_cast<decltype(&ABSEnumerateDevices)>(find("ABSEnumerateDevices")),
            reinterpret_cast<decltype(&ABSOpen)>(find("ABSOpen")),
            reinterpret_cast<decltype(&ABSGrab)>(find("ABSGrab")),
            reinterpret_cast<decltype(&ABSClose)>(find("ABSClose")),
            reinterpret_cast<decltype(&ABSFree)>(find("ABSFree"))};
    }();
    return calls;
}

// A bound far above every patience of the tests: a call that waits for it fails its test.
const std::string kFarBound = "3000000";

// How a mode must end the call in flight. A refusal (the library read something it must not take)
// fails at once with -7, far below every bound; only a helper that stays silent meets a bound:
// one that answers pings, the call's own bound (-10); one that does not, the ping's (-7).
enum class Ends { kRefused, kCallBound, kPingBound };

struct Hostility {
    const char *mode;
    bool duringGrab;  // the fault comes in a grab's reply, after an honest list and open
    Ends ends;
    // What the library says on stderr about the helper it gave up on; %B: the bound it met.
    const char *why;
};

// The status of a call made on another thread that must return within the patience. One that
// does not holds the library for good (its ABSTerminate would wait for it): the program ends
// here, failed, rather than hang until its watchdog.
int32_t finished(std::future<int32_t> &call, const char *what) {
    if (call.wait_for(hangBound()) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << hangBound().count() << " s";
        std::fflush(stdout);
        _exit(1);
    }
    return call.get();
}

std::ostream &operator<<(std::ostream &out, const Hostility &h) {
    return out << h.mode;
}

// Sets the library's bounds (read by each ABSInitialize) and takes them away at the end.
class Bounds {
  public:
    Bounds(const std::string &device, const std::string &alive) {
        setenv("BXFPRINT_DEVICE_BOUND_MS", device.c_str(), 1);
        setenv("BXFPRINT_HELPER_BOUND_MS", alive.c_str(), 1);
    }
    ~Bounds() {
        unsetenv("BXFPRINT_DEVICE_BOUND_MS");
        unsetenv("BXFPRINT_HELPER_BOUND_MS");
    }
    Bounds(const Bounds &) = delete;
    Bounds &operator=(const Bounds &) = delete;
};

class HostileHelper : public ::testing::TestWithParam<Hostility> {};

TEST_P(HostileHelper, TheCallFailsAndNothingIsLeftOver) {
    const Library &abs = library();
    ASSERT_NE(abs.initialize, nullptr);
    const Hostility &h = GetParam();
    setenv("BXTEST_HOSTILE", h.mode, 1);
    // A silent helper is given up on at a bound, an honest reply takes microseconds, and every
    // other bound is far beyond the test's patience. The call's own bound, the device's 1 ms plus
    // the ping's 3 s (scaled for the build), comes before a ping sent after 1 s of silence could
    // be given up on, however late the stand-in's pong; one that stops reading meets the ping's
    // bound, 1 s scaled.
    const auto alive = h.ends == Ends::kCallBound ? scaled(std::chrono::seconds(3)).count() * 1000
                                                  : scaled(std::chrono::seconds(1)).count() * 1000;
    const Bounds bounds(h.ends == Ends::kCallBound ? "1" : kFarBound,
                        h.ends == Ends::kRefused ? kFarBound : std::to_string(alive));
    const int32_t expected = h.ends == Ends::kCallBound ? -10 : -7;
    const auto fdsBefore = descriptors();
    ASSERT_TRUE(children().empty());
    auto said = std::make_unique<CapturedStderr>();
    ASSERT_EQ(abs.initialize(), 0);
    AbsDeviceList *list = nullptr;
    const int32_t listed = abs.enumerate("usb", &list);
    if (!h.duringGrab) {
        EXPECT_EQ(listed, expected) << "a broken reply was taken for a list, or met a bound";
        EXPECT_EQ(list, nullptr);
    } else {
        ASSERT_EQ(listed, 0);
        ASSERT_EQ(list->count, 1u);
        const std::string device = absDeviceListItem(list, 0);
        abs.release(list);
        uint32_t connection = 0;
        ASSERT_EQ(abs.open(device.c_str(), &connection), 0);
        AbsOperation operation{};
        operation.number = 1;
        AbsImage *image = nullptr;
        EXPECT_EQ(abs.grab(connection, &operation, ABS_PURPOSE_ENROLL, &image, ABS_GRAB_FLAGS),
                  expected);
        EXPECT_EQ(image, nullptr);
    }
    EXPECT_EQ(abs.terminate(), 0);
    const std::string text = said->text();
    said.reset();
    EXPECT_NE(text.find(std::string("libbsapi (fprint): the ") +
                        (h.duringGrab ? "helper of fprint:hostile#1@" : "listing helper (pid ")),
              std::string::npos)
        << "the library did not say which helper it gave up on";
    std::string why = h.why;
    if (const size_t at = why.find("%B"); at != std::string::npos) {
        why.replace(at, 2, std::to_string(h.ends == Ends::kCallBound ? 1 + alive : alive));
    }
    EXPECT_NE(text.find(why), std::string::npos) << "the library did not say why: " << why;
    EXPECT_TRUE(children().empty()) << "the helper was not reaped";
    EXPECT_EQ(describe(descriptors()), describe(fdsBefore)) << "descriptors left over";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HostileHelper,
    ::testing::Values(
        Hostility{"unknown-message", false, Ends::kRefused, "refuses: unknown message"},
        Hostility{"reply-to-nothing", false, Ends::kRefused, "a message that answers nothing"},
        Hostility{"too-many-devices", false, Ends::kRefused, "refuses: too many devices"},
        Hostility{"huge-length", false, Ends::kRefused, "refuses: device list out of bounds"},
        Hostility{"exit-mid-call", false, Ends::kRefused, "it exited with status 0"},
        Hostility{"silence", false, Ends::kCallBound,
                  "did not answer an enumeration within %B ms (BXFPRINT_DEVICE_BOUND_MS + "
                  "BXFPRINT_HELPER_BOUND_MS)"},
        Hostility{"oversized-image", true, Ends::kRefused, "refuses: image frame out of bounds"},
        // The stand-in stops reading, so it answers no ping either.
        Hostility{"pixels-never-come", true, Ends::kPingBound,
                  "did not answer a ping within %B ms (BXFPRINT_HELPER_BOUND_MS)"}),
    [](const ::testing::TestParamInfo<Hostility> &info) {
        std::string name = info.param.mode;
        for (char &c : name) {
            c = c == '-' ? '_' : c;
        }
        return name;
    });

// The honest stand-in with a folder of its own, where it notes its starts and reads its plug.
class StandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/bxfprint-standin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        setenv("BXTEST_STANDIN_DIR", folder_.c_str(), 1);
        ASSERT_TRUE(children().empty());
    }
    void TearDown() override {
        if (initialized_) {
            EXPECT_EQ(library().terminate(), 0);
        }
        EXPECT_TRUE(children().empty()) << "a helper was not reaped";
        unsetenv("BXTEST_STANDIN_DIR");
        unsetenv("BXTEST_HOSTILE");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // The starts noted so far: each helper's pid and when it started (CLOCK_MONOTONIC, ns).
    std::vector<std::pair<pid_t, int64_t>> starts() const {
        std::vector<std::pair<pid_t, int64_t>> found;
        std::ifstream in(folder_ + "/starts");
        pid_t pid = 0;
        int64_t at = 0;
        while (in >> pid >> at) {
            found.emplace_back(pid, at);
        }
        return found;
    }

    // Waits (bounded) until `count` starts are noted; what was noted by then.
    std::vector<std::pair<pid_t, int64_t>> awaitStarts(size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + hangBound();
        auto found = starts();
        while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = starts();
        }
        return found;
    }

    void plug(int number) const { std::ofstream(folder_ + "/plug") << number << "\n"; }

    // The list's one reader; "" when the list fails or does not hold exactly one.
    static std::string onlyReader() {
        AbsDeviceList *list = nullptr;
        if (library().enumerate("usb", &list) != 0) {
            return "";
        }
        std::string found = list->count == 1 ? absDeviceListItem(list, 0) : "";
        library().release(list);
        return found;
    }

    std::string folder_;
    bool initialized_ = false;
};

// The listing helper killed once, then every new one dying at once: restarted at once, then after
// 250 ms, doubling. Each start is noted by the helper itself, and the time between two starts can
// only grow on a slow machine, never shrink below the back-off; without it the starts come
// milliseconds apart (80 in 5 s). Meanwhile the list fails: an empty one would remove readers.
TEST_F(StandIn, AHelperThatDiesAtOnceIsRestartedUnderBackOff) {
    ASSERT_NE(library().initialize, nullptr);
    setenv("BXTEST_HOSTILE", "dies-when-restarted", 1);
    ASSERT_EQ(library().initialize(), 0);
    initialized_ = true;
    const auto first = starts();
    ASSERT_EQ(first.size(), 1u) << "ABSInitialize started one helper";
    ASSERT_EQ(kill(first[0].first, SIGKILL), 0);
    // The killed one, then four restarts in a row: at once, after 250, 500 and 1000 ms.
    const int64_t backOffMs[] = {0, 250, 500, 1000};
    const auto noted = awaitStarts(1 + std::size(backOffMs));
    ASSERT_GE(noted.size(), 1 + std::size(backOffMs)) << "the helper was not restarted";
    // The last of them has died and been reaped: the supervisor waits out its next back-off
    // (2 s) with no listing helper. Meanwhile the list fails, it does not come back empty.
    const pid_t last = noted[std::size(backOffMs)].first;
    const auto deadline = std::chrono::steady_clock::now() + hangBound();
    while (children().count(last) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(children().count(last), 0u) << "the last helper was not reaped";
    AbsDeviceList *list = nullptr;
    EXPECT_EQ(library().enumerate("usb", &list), -7) << "a list made by no helper";
    EXPECT_EQ(list, nullptr);
    for (size_t i = 0; i < std::size(backOffMs); ++i) {
        const int64_t gapMs = (noted[i + 1].second - noted[i].second) / 1000000;
        EXPECT_GE(gapMs, backOffMs[i]) << "restart " << i << " in a row came too soon";
    }
}

// A reader unplugged and plugged in again between two lists: the listing helper names it anew at
// the same place. That is a new reader, so its string is new for good: when a restarted listing
// helper numbers its readers from 1 again, the string from before the replug must not come back
// (nor open the reader a host never saw plugged in again).
TEST_F(StandIn, AReaderPluggedInAgainWithinOnePassGetsANewString) {
    ASSERT_NE(library().initialize, nullptr);
    setenv("BXTEST_HOSTILE", "replug", 1);
    plug(1);
    ASSERT_EQ(library().initialize(), 0);
    initialized_ = true;
    const std::string before = onlyReader();
    ASSERT_FALSE(before.empty());
    plug(2);
    const std::string replugged = onlyReader();
    ASSERT_FALSE(replugged.empty());
    EXPECT_NE(replugged, before);
    const auto noted = starts();
    ASSERT_EQ(noted.size(), 1u);
    ASSERT_EQ(kill(noted[0].first, SIGKILL), 0);
    ASSERT_GE(awaitStarts(2).size(), 2u) << "the listing helper was not restarted";
    const auto deadline = std::chrono::steady_clock::now() + hangBound();
    std::string after = onlyReader();
    while (after.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = onlyReader();
    }
    ASSERT_FALSE(after.empty()) << "the reader was not listed again";
    EXPECT_NE(after, before) << "the replugged reader is listed under its old string";
    uint32_t connection = 0;
    EXPECT_EQ(library().open(before.c_str(), &connection), -4)
        << "the string from before the replug opens the reader";
}

// A helper that never says a word (not even the first one, which comes before libfprint is
// loaded) fails ABSInitialize at its start bound, with every other bound far beyond the test's
// patience, and the library says which bound it was.
TEST_F(StandIn, AHelperThatSaysNothingIsGivenUpOnAtItsStartBound) {
    ASSERT_NE(library().initialize, nullptr);
    setenv("BXTEST_HOSTILE", "mute", 1);
    const std::string start = std::to_string(scaled(std::chrono::seconds(2)).count() * 1000);
    const Bounds bounds(kFarBound, kFarBound);
    setenv("BXFPRINT_START_BOUND_MS", start.c_str(), 1);
    CapturedStderr said;
    auto call = std::async(std::launch::async, [] { return library().initialize(); });
    EXPECT_EQ(finished(call, "ABSInitialize"), -10);
    unsetenv("BXFPRINT_START_BOUND_MS");
    const std::string text = said.text();
    EXPECT_NE(text.find("libbsapi (fprint): the listing helper (pid "), std::string::npos) << text;
    EXPECT_NE(text.find("said nothing within " + start +
                        " ms of its start "
                        "(BXFPRINT_START_BOUND_MS)"),
              std::string::npos);
}

// ABSInitialize waits for its listing helper's first word with no lock of the library held: a
// call from another thread meanwhile fails at once as not initialised (-3), it is not held for
// the start. The stand-in says nothing until it is killed, and every bound is far beyond the
// test's patience, so the start is still under way when the other call returns.
TEST_F(StandIn, ACallMeanwhileIsNotHeldByAHelpersStart) {
    ASSERT_NE(library().initialize, nullptr);
    setenv("BXTEST_HOSTILE", "mute", 1);
    const Bounds bounds(kFarBound, kFarBound);
    setenv("BXFPRINT_START_BOUND_MS", kFarBound.c_str(), 1);
    CapturedStderr said;
    auto starting = std::async(std::launch::async, [] { return library().initialize(); });
    const auto noted = awaitStarts(1);
    ASSERT_EQ(noted.size(), 1u) << "the listing helper did not start";
    auto listing = std::async(std::launch::async, [] {
        AbsDeviceList *list = nullptr;
        return library().enumerate("usb", &list);
    });
    EXPECT_EQ(finished(listing, "ABSEnumerateDevices while a helper starts"), -3);
    EXPECT_EQ(starting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the start ended before the stand-in was killed";
    ASSERT_EQ(kill(noted[0].first, SIGKILL), 0);
    EXPECT_EQ(finished(starting, "ABSInitialize"), -1) << "a start whose helper died";
    unsetenv("BXFPRINT_START_BOUND_MS");
}

// A helper asked to end exits while a process of its own still holds its socket: the library
// sees the exit itself (through its pidfd), not the socket's end, which would come only when
// that process goes. Every bound is far beyond the test's patience.
TEST_F(StandIn, AHelperHasEndedWhenItExitsThoughADescendantHoldsItsSocket) {
    ASSERT_NE(library().initialize, nullptr);
    setenv("BXTEST_HOSTILE", "descendant-keeps-socket", 1);
    const Bounds bounds(kFarBound, kFarBound);
    ASSERT_EQ(library().initialize(), 0);
    const auto deadline = std::chrono::steady_clock::now() + hangBound();
    pid_t descendant = 0;
    while (descendant <= 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream(folder_ + "/descendant") >> descendant;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(descendant, 0) << "the stand-in's descendant did not start";
    auto call = std::async(std::launch::async, [] { return library().terminate(); });
    EXPECT_EQ(finished(call, "ABSTerminate"), 0);
    kill(descendant, SIGKILL);
}

}  // namespace
}  // namespace bxtest
