// The helpers' sandbox against what a driver taken over by a device would try first: a reader's
// helper, asked by the test (a hold point of the test builds) to exec a shell, write in the
// host's working folder, read a file outside its rules, connect to the test's loopback listener,
// fork and trace its parent, is refused or ended each time, and the host carries on: the reader
// captures, in the same helper or, for one the sandbox ended, in a new one under a new string.
// The same escapes with Landlock forced off and with the sandbox switched off show which layer
// refused what.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fprint/census.h"
#include "fprint/fprint_fixture.h"
#include "support/bounds.h"
#include "support/captured_stderr.h"
#include "support/process.h"

// libbsapi.so's own word on how its helpers run (fprint/sandbox_layers.h).
extern "C" const char *bxfprintSandboxLayers(void);

namespace bxtest {
namespace {

constexpr int32_t kWidth = 256;
constexpr int32_t kHeight = 360;
// The file the write attempt makes in the working folder it inherits (sandbox_attempts.cpp).
constexpr const char *kWritten = "bxfprint-attempt-written";

enum class Mode { kOn, kNoLandlock, kOff };
// Blocked: refused (an errno) or the helper ended by the sandbox (SIGSYS).
enum class Outcome { kBlocked, kDone };

struct Case {
    const char *name;
    const char *attempt;  // the hold point: attempt-NAME
    Mode mode;
    Outcome expected;
    // UMOCKDEV_DIR names the folder of the file the read attempt opens, with no umockdev in the
    // process: the variable alone must not open that folder to the helper.
    bool falseTestbed = false;
};

std::ostream &operator<<(std::ostream &out, const Case &c) {
    return out << c.name;
}

const Case kCases[] = {
    {"ExecIsBlocked", "exec", Mode::kOn, Outcome::kBlocked},
    {"WriteInTheWorkingFolderIsBlocked", "write", Mode::kOn, Outcome::kBlocked},
    {"ReadOutsideTheRulesIsBlocked", "read", Mode::kOn, Outcome::kBlocked},
    {"ReadUnderAFalseTestbedIsBlocked", "read", Mode::kOn, Outcome::kBlocked, true},
    {"ConnectToLoopbackIsBlocked", "connect", Mode::kOn, Outcome::kBlocked},
    {"ForkIsBlocked", "fork", Mode::kOn, Outcome::kBlocked},
    {"PtraceOfTheParentIsBlocked", "ptrace", Mode::kOn, Outcome::kBlocked},
    // A kernel without Landlock: files are this user's again, the filter still holds.
    {"NoLandlockWriteIsDone", "write", Mode::kNoLandlock, Outcome::kDone},
    {"NoLandlockReadIsDone", "read", Mode::kNoLandlock, Outcome::kDone},
    {"NoLandlockExecIsBlocked", "exec", Mode::kNoLandlock, Outcome::kBlocked},
    {"NoLandlockConnectIsBlocked", "connect", Mode::kNoLandlock, Outcome::kBlocked},
    // Switched off for debugging: nothing holds.
    {"OffWriteIsDone", "write", Mode::kOff, Outcome::kDone},
    {"OffForkIsDone", "fork", Mode::kOff, Outcome::kDone},
};

// What the helper's stderr says of each mode, once per helper.
const char *warningOf(Mode mode) {
    switch (mode) {
        case Mode::kNoLandlock:
            return "this kernel offers no Landlock";
        case Mode::kOff:
            return "BXFPRINT_SANDBOX=off";
        case Mode::kOn:
            break;
    }
    return nullptr;
}

// The kernel's Landlock ABI, as the helper probes it.
int kernelLandlock() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

// What the library says of the helpers in `mode` (bxhost check and --version show it).
std::string layersOf(Mode mode) {
    switch (mode) {
        case Mode::kOn:
            return "sandboxed: seccomp, Landlock ABI " + std::to_string(kernelLandlock()) +
                   ", limits";
        case Mode::kNoLandlock:
            return "sandboxed: seccomp, limits";
        case Mode::kOff:
            break;
    }
    return "not sandboxed (BXFPRINT_SANDBOX=off)";
}

class Sandbox : public ::testing::TestWithParam<Case> {
  protected:
    virtual Mode mode() const { return GetParam().mode; }
    virtual bool falseTestbed() const { return GetParam().falseTestbed; }

    void SetUp() override {
        if (mode() == Mode::kOn && kernelLandlock() < 8) {
            GTEST_SKIP() << "this kernel's Landlock cannot restrict a process's threads together "
                            "(ABI 8): the helpers run with the filter and limits only";
        }
        char pattern[] = "/tmp/bxfprint-sandbox-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        hooks_ = folder_ + "/hooks";
        work_ = folder_ + "/work";
        socket_ = folder_ + "/reader.sock";
        std::filesystem::create_directory(hooks_);
        std::filesystem::create_directory(work_);
        secret_ = folder_ + "/secret";
        std::ofstream(secret_) << "not for the helper\n";
        ASSERT_TRUE(listen());
        // The helpers inherit the working folder and the environment when they start.
        char *cwd = getcwd(nullptr, 0);
        ASSERT_NE(cwd, nullptr);
        cwd_ = cwd;
        std::free(cwd);
        ASSERT_EQ(chdir(work_.c_str()), 0);
        setenv("FP_VIRTUAL_IMAGE", socket_.c_str(), 1);
        setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
        setenv("BXFPRINT_TEST_DIR", hooks_.c_str(), 1);
        setenv("BXFPRINT_TEST_ATTEMPT_READ", secret_.c_str(), 1);
        setenv("BXFPRINT_TEST_ATTEMPT_PORT", std::to_string(port_).c_str(), 1);
        if (mode() == Mode::kNoLandlock) {
            setenv("BXFPRINT_TEST_NO_LANDLOCK", "1", 1);
        }
        if (falseTestbed()) {
            setenv("UMOCKDEV_DIR", folder_.c_str(), 1);
        }
        if (mode() == Mode::kOff) {
            setenv("BXFPRINT_SANDBOX", "off", 1);
        }
        EXPECT_EQ(bxfprintSandboxLayers(), layersOf(mode()));
        stderr_ = std::make_unique<CapturedStderr>();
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
        if (stderr_ != nullptr) {
            stderr_->text();  // shown, for a failure's record
        }
        for (const char *name :
             {"BXFPRINT_TEST_DIR", "BXFPRINT_TEST_ATTEMPT_READ", "BXFPRINT_TEST_ATTEMPT_PORT",
              "BXFPRINT_TEST_NO_LANDLOCK", "BXFPRINT_SANDBOX", "UMOCKDEV_DIR"}) {
            unsetenv(name);
        }
        if (!cwd_.empty()) {
            EXPECT_EQ(chdir(cwd_.c_str()), 0);
        }
        if (listener_ >= 0) {
            close(listener_);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A TCP listener on a loopback port of the kernel's choosing.
    bool listen() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
            ::listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
            return false;
        }
        port_ = ntohs(at.sin_port);
        return true;
    }

    // Whether a connection waits at the listener (a connect that returned has queued it).
    bool connectionCame() const {
        pollfd watch{listener_, POLLIN, 0};
        return poll(&watch, 1, 0) == 1;
    }

    static std::string onlyReader() {
        AbsDeviceList *list = nullptr;
        if (ABSEnumerateDevices("usb", &list) != 0) {
            return "";
        }
        std::string found = list->count == 1 ? absDeviceListItem(list, 0) : "";
        ABSFree(list);
        return found;
    }

    // Waits (bounded) until the helper's stderr or the library's says how the attempt went:
    // "done", "refused", or how the helper ended ("" on a hang).
    std::string outcome(const std::string &point) const {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = stderr_->soFar();
            for (const char *word : {": done", ": refused"}) {
                if (text.find(point + word) != std::string::npos) {
                    return word + 2;
                }
            }
            // The library's line for a helper that ended: "...; it was ended by signal 31 (Bad
            // system call)", or "...; it exited with status 0" (a shell exec'd in its place).
            const std::string ended = "closed its socket; it ";
            if (const size_t at = text.find(ended); at != std::string::npos) {
                const size_t from = at + ended.size();
                return text.substr(from, text.find('\n', from) - from);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    }

    // The reader's string once it is listed under one other than `old` ("" on a hang).
    static std::string listedAgain(const std::string &old) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        std::string now;
        while (std::chrono::steady_clock::now() < deadline &&
               ((now = onlyReader()).empty() || now == old)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return now != old ? now : "";
    }

    // Sends the image the grab in flight waits for; the grab gives it back.
    void capturesWith(GrabRun &run, uint32_t number) {
        const auto pixels = ridgeImage(kWidth, kHeight, number);
        ASSERT_TRUE(sensor_.sendImage(kWidth, kHeight, pixels));
        ASSERT_TRUE(run.waitDone());
        ASSERT_EQ(run.status(), 0);
        EXPECT_EQ(std::memcmp(absImagePixels(run.image()), pixels.data(), pixels.size()), 0);
    }

    std::string folder_, hooks_, work_, socket_, secret_, cwd_, device_;
    int listener_ = -1;
    uint16_t port_ = 0;
    bool initialized_ = false;
    std::unique_ptr<CapturedStderr> stderr_;
    VirtualSensor sensor_;
};

TEST_P(Sandbox, TheAttemptIsBlockedOrDoneAsItsLayersSayAndTheReaderCapturesOn) {
    const Case &c = GetParam();
    const std::string point = std::string("attempt-") + c.attempt;
    uint32_t connection = 0;
    ASSERT_EQ(ABSOpen(device_.c_str(), &connection), 0);
    ASSERT_TRUE(sensor_.connect(socket_));
    // The reader's helper takes the attempt when it serves the grab, inside its sandbox.
    std::ofstream(hooks_ + "/hold-" + point).flush();
    GrabRun run;
    run.start(connection, 1);
    const std::string how = outcome(point);
    ASSERT_FALSE(how.empty()) << "no outcome of " << point << " within the patience";
    bool taken = false;
    for (const auto &entry : std::filesystem::directory_iterator(hooks_)) {
        taken = taken || entry.path().filename().string().rfind("held-" + point + "-", 0) == 0;
    }
    EXPECT_TRUE(taken) << "the helper did not take the attempt";
    if (c.expected == Outcome::kDone) {
        EXPECT_EQ(how, "done");
    } else {
        // SIGSYS: the filter ended the helper.
        const std::string bySandbox = "was ended by signal " + std::to_string(SIGSYS) + " ";
        EXPECT_TRUE(how == "refused" || how.rfind(bySandbox, 0) == 0) << how;
    }
    EXPECT_FALSE(connectionCame()) << "the helper reached the test's listener";
    EXPECT_EQ(std::filesystem::exists(work_ + "/" + kWritten),
              c.expected == Outcome::kDone && std::strcmp(c.attempt, "write") == 0)
        << "a file in the working folder";
    if (const char *warning = warningOf(c.mode)) {
        EXPECT_NE(stderr_->soFar().find(warning), std::string::npos) << "no warning: " << warning;
    }
    if (how == "refused" || how == "done") {
        // The helper went on: the same grab captures.
        capturesWith(run, 1);
        EXPECT_EQ(ABSClose(connection), 0);
        return;
    }
    ASSERT_TRUE(run.waitDone());
    EXPECT_EQ(run.status(), -7) << "the grab on a helper the sandbox ended";
    EXPECT_EQ(ABSClose(connection), 0);
    // Replaced as any dead helper: the reader comes back under a new string and captures.
    const std::string again = listedAgain(device_);
    ASSERT_FALSE(again.empty()) << "the reader did not come back";
    ASSERT_EQ(ABSOpen(again.c_str(), &connection), 0);
    sensor_.disconnect();
    ASSERT_TRUE(sensor_.connect(socket_));
    GrabRun next;
    next.start(connection, 2);
    capturesWith(next, 2);
    EXPECT_EQ(ABSClose(connection), 0);
}

// Both helpers, as the kernel sees them: no new privileges, the filter, no core, few files.
class SandboxedHelpers : public Sandbox {
  protected:
    Mode mode() const override { return Mode::kOn; }
    bool falseTestbed() const override { return false; }

    // The line of /proc/PID/FILE that starts with `key`, "" when none.
    static std::string line(pid_t pid, const char *file, const std::string &key) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        std::string text;
        while (std::getline(in, text)) {
            if (text.rfind(key, 0) == 0) {
                return text;
            }
        }
        return "";
    }
};

TEST_F(SandboxedHelpers, RunWithNoNewPrivilegesAFilterNoCoreAndFewFiles) {
    const pid_t listing = onlyChild(kPatience);
    ASSERT_GT(listing, 0);
    uint32_t connection = 0;
    ASSERT_EQ(ABSOpen(device_.c_str(), &connection), 0);
    const pid_t reader = newChild({listing}, kPatience);
    ASSERT_GT(reader, 0);
    for (const pid_t pid : {listing, reader}) {
        SCOPED_TRACE(pid == listing ? "the listing helper" : "the reader's helper");
        EXPECT_EQ(line(pid, "status", "NoNewPrivs:"), "NoNewPrivs:\t1");
        EXPECT_EQ(line(pid, "status", "Seccomp:"), "Seccomp:\t2");
        // Soft and hard: nothing in the helper can lift them again.
        EXPECT_EQ(line(pid, "limits", "Max core file size"),
                  "Max core file size        0                    0                    bytes     ");
        EXPECT_EQ(line(pid, "limits", "Max open files"),
                  "Max open files            256                  256                  files     ");
    }
    EXPECT_EQ(ABSClose(connection), 0);
}

#if defined(BXTEST_BXHOST)
// bxhost --version says it from the library it loads (bxhost check prints the same line).
TEST_F(SandboxedHelpers, BxhostVersionSaysHowTheyRun) {
    const std::string out = commandOutput(std::string("'") + BXTEST_BXHOST +
                                          "' --reader-library '" + BXTEST_FPRINT_LIBRARY +
                                          "' --plugin '" + BXTEST_PLUGIN_LIBRARY + "' --version");
    EXPECT_NE(out.find("reader library's helpers: " + layersOf(Mode::kOn) + "\n"),
              std::string::npos)
        << out;
}
#endif

INSTANTIATE_TEST_SUITE_P(Cases, Sandbox, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace bxtest
