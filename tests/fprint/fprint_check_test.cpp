// bxhost check on real readers, replayed (libfprint's own recordings played back by umockdev):
// the plug-in over the libfprint reader library keeps the contract on each. A recording holds
// one session of USB traffic, so where the replayed device cannot be opened a second time the
// restart is the one check that may fail; every other check must pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bounds.h"
#include "support/child_process.h"
#include "support/watchdog.h"

namespace bxtest {
namespace {

// Bound of one bxhost run; reaching it means a hang (a slow replay took 47 s to its first
// finger on 2 busy CPUs).
const auto kPatience = scaled(std::chrono::seconds(400));

struct CheckCase {
    const char *recording;
    // The checks that may fail on this replay: the restart, where the replayed device cannot be
    // opened twice (unless the replay's reader has gone before it, which a slow run can see), or
    // where the reader was taken out of use when its next capture failed while activating.
    std::set<std::string> mayFail;
    bool cancelWarnings;  // libfprint's driver logs a critical when a capture is cancelled
    // The device bound and bxhost's --timeout, in a plain build (scaled for the build): far
    // beyond a replay's pace, so that only a hang reaches them.
    long deviceBoundMs = 10000;
    long timeoutS = 90;
    // The folder replayed, when not the reader's own: one that stalls the transfer the driver
    // begins its second capture with (tests/fprint/recordings/README.md), so that capture fails
    // at once, where the plain recording has the stop wait out the driver's own timeout of
    // 4 or 5 s for a transfer it lacks. Either way the reader is not used again.
    const char *folder = nullptr;
};

void PrintTo(const CheckCase &c, std::ostream *out) {
    *out << c.recording;
}

class ReplayCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ReplayCheck, EveryCheckPassesButWhatTheReplayCannotGive) {
    armWatchdog(std::chrono::seconds(kPatience.count() + 60));
    const CheckCase &c = GetParam();
    std::map<std::string, std::string> env = {
        {"BXFPRINT_DEVICE_BOUND_MS", std::to_string(c.deviceBoundMs * slowdown())}};
    if (c.cancelWarnings) {
        env["G_DEBUG"] = "";
    }
    const std::string bound = std::to_string(c.timeoutS * slowdown());
    ChildProcess host(
        BXTEST_REPLAY,
        {std::string(BXTEST_RECORDINGS) + "/" + (c.folder ? c.folder : c.recording), BXTEST_BXHOST,
         "--reader-library", BXTEST_FPRINT_LIBRARY, "--plugin", BXTEST_PLUGIN_LIBRARY, "check",
         "--json", "--images", "1", "--timeout", bound},
        env, kPatience);
    const int code = host.finish();
    std::set<std::string> failing;
    bool summary = false;
    const std::string out = host.out();
    size_t from = 0;
    for (size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
        const nlohmann::json line =
            nlohmann::json::parse(out.substr(from, end - from), nullptr, false);
        ASSERT_TRUE(line.is_object()) << out.substr(from, end - from);
        summary = summary || line.contains("summary");
        if (line.contains("check") && line.value("result", "") == "fail") {
            const std::string reader = line.value("reader", "");
            failing.insert((reader.empty() ? "" : reader + " ") + line.value("check", ""));
        }
    }
    EXPECT_TRUE(summary) << "no summary: bxhost did not end by itself\n" << host.output();
    for (const std::string &name : failing) {
        EXPECT_EQ(1u, c.mayFail.count(name)) << name << " failed\n" << host.output();
    }
    EXPECT_EQ(failing.empty() ? 0 : 1, code) << host.output();
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReplayCheck,
    ::testing::Values(
        CheckCase{"aes3500", {}, false}, CheckCase{"elan", {}, false},
        CheckCase{"vfs5011", {}, true},
        CheckCase{"upektc_img", {"Upek1 start again"}, false, 10000, 90, "upektc_img-stalls"},
        CheckCase{"vfs7552", {}, true}, CheckCase{"synaptics", {}, false},
        CheckCase{"uru4000-4500", {"Upek1 start again"}, false, 10000, 90, "uru4000-4500-stalls"},
        CheckCase{"uru4000-msv2", {"Upek1 start again"}, false, 10000, 90, "uru4000-msv2-stalls"},
        // Its stops and finalize wait out the bound of a device that never answers (five each),
        // and its start again waits out the --timeout for an image the recording lacks: both
        // its own, still several times what its open, listing and first image take on a busy
        // machine, so that those waits take seconds, not minutes.
        CheckCase{"egis0570", {"Upek1 start again"}, true, 400, 8},
        CheckCase{"vfs0050", {"Upek1 start again"}, true}),
    [](const ::testing::TestParamInfo<CheckCase> &info) {
        std::string name = info.param.recording;
        for (char &ch : name) {
            ch = ch == '-' ? '_' : ch;
        }
        return name;
    });

}  // namespace
}  // namespace bxtest
