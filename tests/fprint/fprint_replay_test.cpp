// Real readers, replayed: bxhost with the plug-in and the libfprint reader library captures once
// from each recording of libfprint's own test suite (USB traffic played back by umockdev), many
// times in a row; every run must give libfprint's expected image, the plug-in's event order, a
// clean stop and exit 0.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fprint/tsan_suppressions.h"
#include "support/bounds.h"
#include "support/child_process.h"
#include "support/json_lines.h"
#include "support/png_file.h"
#include "support/watchdog.h"

namespace bxtest {
namespace {

// Runs of each recording: a stop that hangs in 1 of 16 is a fault, not bad luck.
constexpr int kRuns = 16;
// Bound of each wait on one bxhost run; reaching it means a hang. vfs7552's replay (4850 ioctls)
// took 47 s to its first finger on 2 busy CPUs, where it takes 2 s on an idle machine.
const auto kPatience = scaled(std::chrono::seconds(300));

struct Recording {
    const char *name;
    // libfprint 1.94.5's driver logs a critical or warning whenever its capture is cancelled
    // (the stop cancels the capture the plug-in starts after its image, when it has started by
    // then): it did end a host under fatal warnings while libfprint ran inside it. The host's
    // fatal warnings stay on; these runs check the helper's log and allow only those messages.
    std::vector<std::string> cancelWarnings;
    int runs = kRuns;
    // The device bound in a plain build (scaled for the build): 10 s, so that even a hang of
    // libfprint ends a run while a slow replay on a busy machine never meets the bound.
    long deviceBoundMs = 10000;
    // The folder replayed, when not the reader's own: one that stalls the transfer the driver
    // begins its next capture with (tests/fprint/recordings/README.md). With the plain
    // recording a stop that comes while that capture activates waits out the driver's own
    // timeout of 4 or 5 s for a transfer the recording lacks: under ASan, most runs.
    const char *folder = nullptr;
};

std::ostream &operator<<(std::ostream &out, const Recording &recording) {
    return out << recording.name;
}

// The plug-in's contract for one reader captured once: plugged, then finger pairs (11 then 10;
// "finger on" messages give pairs without an image), exactly one image inside a pair, on the
// capture thread, the file saved, a complete summary, and no unplug.
void expectEventOrder(const std::vector<std::string> &lines) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(field(lines.front(), "event"), "plugged") << lines.front();
    bool fingerDown = false, started = false, saved = false, complete = false;
    int images = 0;
    std::string captureThread, previous;
    for (const std::string &line : lines) {
        const std::string event = field(line, "event");
        if (event == "capture-started") {
            EXPECT_EQ(field(line, "result"), "0") << line;
            started = true;
        } else if (event == "finger-down" || event == "finger-up" || event == "image") {
            if (captureThread.empty()) {
                captureThread = field(line, "thread");
            }
            EXPECT_EQ(field(line, "thread"), captureThread) << line;
            if (event == "finger-down") {
                EXPECT_FALSE(fingerDown) << "two finger-down in a row: " << line;
                fingerDown = true;
            } else if (event == "finger-up") {
                EXPECT_TRUE(fingerDown) << "finger-up without finger-down: " << line;
                fingerDown = false;
            } else {
                ++images;
                EXPECT_EQ(previous, "finger-down") << "the image is not inside a pair";
                EXPECT_EQ(field(line, "horizontalDpi"), "500") << line;
                EXPECT_EQ(field(line, "verticalDpi"), "500") << line;
            }
            previous = event;
        } else if (event == "saved") {
            EXPECT_EQ(field(line, "sequence"), "1") << line;
            EXPECT_EQ(field(line, "error"), "") << line;
            saved = true;
        } else if (event == "summary") {
            complete = line.find("\"complete\":true") != std::string::npos;
        } else {
            EXPECT_TRUE(event == "plugged" && &line == &lines.front()) << "unexpected: " << line;
        }
    }
    EXPECT_TRUE(started);
    EXPECT_FALSE(fingerDown) << "the last finger-down has no finger-up";
    EXPECT_EQ(images, 1);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(complete);
}

// Warnings and criticals on bxhost's stderr, from GLib's own handler or from the reader
// library's (which names the level), except umockdev's own.
std::vector<std::string> warningsIn(const std::string &err) {
    std::vector<std::string> found;
    for (const std::string &line : linesOf(err)) {
        const bool glib = line.find("-WARNING **") != std::string::npos ||
                          line.find("-CRITICAL **") != std::string::npos ||
                          line.find("WARNING **") != std::string::npos;
        const bool ours = line.rfind("bsapi-fprint: ", 0) == 0 &&
                          (line.find(": WARNING: ") != std::string::npos ||
                           line.find(": CRITICAL: ") != std::string::npos ||
                           line.find(": ERROR: ") != std::string::npos);
        if ((glib || ours) && line.find("(umockdev-run:") == std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

class ReplayTest : public ::testing::TestWithParam<Recording> {
  protected:
    void SetUp() override {
        armWatchdog(std::chrono::seconds(GetParam().runs * kPatience.count()));
        recording_ = std::string(BXTEST_RECORDINGS) + "/" + GetParam().name;
        replayed_ = GetParam().folder != nullptr
                        ? std::string(BXTEST_RECORDINGS) + "/" + GetParam().folder
                        : recording_;
        char pattern[] = "/tmp/bxfprint-replay-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        env_ = {
            {"BXFPRINT_DEVICE_BOUND_MS", std::to_string(GetParam().deviceBoundMs * slowdown())}};
        // The host runs under fatal warnings whatever the reader: libfprint's warnings stay in
        // the library's helper process, where they are not fatal.
        env_["G_DEBUG"] = "fatal-warnings";
        if (!GetParam().cancelWarnings.empty()) {
            env_["BXFPRINT_DEBUG"] = "1";
        }
        if (const std::string tsan = childTsanOptions(folder_); !tsan.empty()) {
            env_["TSAN_OPTIONS"] = tsan;
        }
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::vector<std::string> bxhost(const std::vector<std::string> &command) const {
        std::vector<std::string> args{replayed_,          BXTEST_BXHOST,
                                      "--reader-library", BXTEST_FPRINT_LIBRARY,
                                      "--plugin",         BXTEST_PLUGIN_LIBRARY};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }

    std::string recording_, replayed_, folder_;
    std::map<std::string, std::string> env_;
};

TEST_P(ReplayTest, EveryRunCapturesLibfprintsImageAndStopsCleanly) {
    const Png expected = readPng(recording_ + "/capture.png");
    ASSERT_TRUE(expected.ok) << expected.error;
    ASSERT_EQ(expected.colorType, PNG_COLOR_TYPE_RGB);
    std::vector<unsigned char> green;
    for (size_t i = 1; i < expected.pixels.size(); i += 3) {
        green.push_back(expected.pixels[i]);
    }
    const int runs = GetParam().runs;
    bool restarted = false;
    for (int run = 1; run <= runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + " of " + std::to_string(runs));
        const std::string out = folder_ + "/run" + std::to_string(run);
        auto capture = [&] {
            return std::make_unique<ChildProcess>(
                BXTEST_REPLAY, bxhost({"capture", "--count", "1", "--out", out, "--json"}), env_,
                kPatience);
        };
        std::unique_ptr<ChildProcess> host = capture();
        int code = host->finish();
        // A failure with nothing at all on either stream: bxhost never started (it prints as
        // soon as the plug-in reports, a sanitizer reports any crash of its own, and a hang
        // gives -1), so umockdev-run died setting up the emulation (seen under load, exit 139).
        // Once per case, that run is made again; any other failure fails the case.
        if (code > 0 && host->out().empty() && host->err().empty() && !restarted) {
            restarted = true;
            std::printf("run %d: umockdev-run ended with %d before bxhost started; again\n", run,
                        code);
            host = capture();
            code = host->finish();
        }
        ASSERT_EQ(code, 0) << "bxhost did not end cleanly (-1: it hung)\n" << host->output();
        const std::vector<std::string> lines = linesOf(host->out());
        expectEventOrder(lines);
        std::string reader;
        for (const std::string &line : lines) {
            if (field(line, "event") == "saved") {
                reader = field(line, "reader");
            }
        }
        const Png png = readPng(out + "/" + reader + "-0001.png");
        ASSERT_TRUE(png.ok) << png.error << "\n" << host->output();
        EXPECT_EQ(png.width, expected.width);
        EXPECT_EQ(png.height, expected.height);
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_GRAY);
        EXPECT_TRUE(png.pixels == green) << "the pixels differ from libfprint's image";
        for (const std::string &warning : warningsIn(host->err())) {
            const auto &allowed = GetParam().cancelWarnings;
            EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(), [&](const std::string &a) {
                return warning.find(a) != std::string::npos;
            })) << warning;
        }
        if (HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReplayTest,
    ::testing::Values(
        Recording{"aes3500", {}},
        // Mostly never answers the cancel of the capture after the recorded one (the driver
        // waits for a transfer the recording lacks), so a run whose next capture has started by
        // the stop waits out the grab's, the close's and the shutdown's bounds, five in all: the
        // bounded path that 1 run in 95 used to hang on, and 4 runs check it. Its bound of
        // 500 ms (still far above what its open and its listing take on a busy machine) keeps
        // those waits to seconds.
        Recording{"egis0570", {}, 4, 500}, Recording{"elan", {}},
        Recording{"upektc_img", {}, kRuns, 10000, "upektc_img-stalls"},
        Recording{"uru4000-4500", {}, kRuns, 10000, "uru4000-4500-stalls"},
        Recording{"uru4000-msv2", {}, kRuns, 10000, "uru4000-msv2-stalls"},
        // Its capture state machine warns of any error ending it, a cancelled transfer too.
        Recording{"vfs0050",
                  {"libfprint-vfs0050: CRITICAL: USB read interrupt transfer: ",
                   "libfprint-vfs0050: WARNING: Unhandled device activation error: Transfer was "
                   "cancelled"}},
        Recording{"vfs301", {}},
        Recording{"vfs5011", {"libfprint-vfs5011: CRITICAL: Failed to capture data"}},
        // On 2 busy CPUs, now and then: the stop cancels the capture the recording has no traffic
        // for, and libfprint's image-device layer then warns of the driver's late session error.
        // Those messages and the driver's own are allowed; any other fails the run.
        Recording{"vfs7552",
                  {"libfprint-vfs7552: WARNING: ", "libfprint-vfs7552: CRITICAL: ",
                   "libfprint-image_device: WARNING: Driver reported session error, but device "
                   "is inactive.",
                   "libfprint-device: CRITICAL: fpi_device_action_error: assertion "
                   "'priv->current_action != FPI_DEVICE_ACTION_NONE' failed"}}),
    [](const ::testing::TestParamInfo<Recording> &info) {
        std::string name = info.param.name;
        for (char &c : name) {
            c = c == '-' ? '_' : c;
        }
        return name;
    });

// A match-on-chip reader gives no images: it is not offered as a reader at all.
TEST(ReplayMatchOnChip, SynapticsIsNotListed) {
    const std::vector<std::string> args{std::string(BXTEST_RECORDINGS) + "/synaptics",
                                        BXTEST_BXHOST,
                                        "--reader-library",
                                        BXTEST_FPRINT_LIBRARY,
                                        "--plugin",
                                        BXTEST_PLUGIN_LIBRARY,
                                        "list",
                                        "--wait",
                                        "1"};
    ChildProcess host(BXTEST_REPLAY, args, {}, kPatience);
    ASSERT_EQ(host.finish(), 0) << host.output();
    EXPECT_EQ(host.out(), "") << host.output();
}

}  // namespace
}  // namespace bxtest
