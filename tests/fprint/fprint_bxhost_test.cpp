// bxhost capturing through the libfprint reader library, end to end on libfprint's virtual image
// reader: bxhost runs as a child process, the test plays the finger on the reader's socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fprint/tsan_suppressions.h"
#include "fprint/virtual_sensor.h"
#include "support/child_process.h"
#include "support/json_lines.h"
#include "support/png_file.h"
#include "support/watchdog.h"

namespace bxtest {
namespace {

// Bound of each wait: reaching it means a hang, not slowness (bxhost waits 6 s for a reader).
const auto kPatience = bxtest::scaled(std::chrono::seconds(45));
constexpr int kWidth = 256;
constexpr int kHeight = 360;
constexpr uint32_t kDotsPerMetreAt500Dpi = 19685;

// bxhost as a child process, its stdout read line by line and its stderr kept for messages.
class Bxhost : public ChildProcess {
  public:
    Bxhost(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
        : ChildProcess(BXTEST_BXHOST, args, env, kPatience) {}

    // Waits for the first stdout line containing every one of `parts`.
    bool waitForLine(const std::vector<std::string> &parts, std::string &line) {
        while (nextLine(line)) {
            bool all = true;
            for (const std::string &part : parts) {
                all = all && line.find(part) != std::string::npos;
            }
            if (all) {
                return true;
            }
        }
        return false;
    }
};

std::set<std::string> entriesOf(const std::string &folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class FprintBxhost : public ::testing::Test {
  protected:
    void SetUp() override {
        // Three bounded waits of bxhost, each well under kPatience; the watchdog sits above them.
        armWatchdog(std::chrono::seconds(4 * kPatience.count()));
        // Short and fixed: a socket path must fit in sun_path, whatever TMPDIR is.
        char pattern[] = "/tmp/bxfprint-bxhost-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        folder_ = pattern;
        socket_ = folder_ + "/reader.sock";
        out_ = folder_ + "/out";
        env_ = {{"FP_VIRTUAL_IMAGE", socket_}, {"FP_DRIVERS_WHITELIST", "virtual_image"}};
        if (const std::string tsan = childTsanOptions(folder_); !tsan.empty()) {
            env_["TSAN_OPTIONS"] = tsan;
        }
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::vector<std::string> captureArgs(int count) const {
        return {"--reader-library",
                BXTEST_FPRINT_LIBRARY,
                "--plugin",
                BXTEST_PLUGIN_LIBRARY,
                "capture",
                "--count",
                std::to_string(count),
                "--out",
                out_,
                "--json"};
    }

    // Waits until bxhost has started the capture: the reader is open, so its socket listens.
    std::string waitCaptureStarted(Bxhost &host) {
        std::string line;
        EXPECT_TRUE(host.waitForLine({"\"event\":\"capture-started\""}, line))
            << "bxhost never started a capture\n"
            << host.output();
        EXPECT_EQ(field(line, "result"), "0") << line;
        return field(line, "reader");
    }

    std::string folder_, socket_, out_;
    std::map<std::string, std::string> env_;
};

TEST_F(FprintBxhost, CaptureWritesTheVeryPixelsSentAsPngsAt500Dpi) {
    Bxhost host(captureArgs(2), env_);
    const std::string reader = waitCaptureStarted(host);
    ASSERT_FALSE(reader.empty()) << host.output();
    VirtualSensor sensor;
    ASSERT_TRUE(sensor.connect(socket_)) << "the open reader has no socket at " << socket_;

    std::vector<std::vector<unsigned char>> sent;
    std::vector<std::string> paths;
    for (int sequence = 1; sequence <= 2; ++sequence) {
        sent.push_back(ridgeImage(kWidth, kHeight, static_cast<uint32_t>(40 + sequence)));
        ASSERT_TRUE(sensor.sendImage(kWidth, kHeight, sent.back()));
        // One image at a time: each file must hold the image sent for it.
        std::string line;
        ASSERT_TRUE(host.waitForLine(
            {"\"event\":\"saved\"", "\"sequence\":" + std::to_string(sequence) + ","}, line))
            << "image " << sequence << " was not saved\n"
            << host.output();
        EXPECT_EQ(field(line, "error"), "") << line;
        paths.push_back(field(line, "path"));
    }
    const int code = host.finish();
    ASSERT_EQ(code, 0) << "bxhost did not exit cleanly (-1: it did not end)\n" << host.output();

    char name[64];
    std::set<std::string> expected;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::snprintf(name, sizeof name, "%s-%04zu.png", reader.c_str(), i + 1);
        EXPECT_EQ(paths[i], out_ + "/" + name);
        expected.insert(name);
    }
    EXPECT_EQ(entriesOf(out_), expected) << "only the two images, no temporary file";

    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const Png png = readPng(paths[i]);
        ASSERT_TRUE(png.ok) << png.error;
        EXPECT_EQ(png.width, static_cast<uint32_t>(kWidth));
        EXPECT_EQ(png.height, static_cast<uint32_t>(kHeight));
        EXPECT_EQ(png.bitDepth, 8);
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_GRAY);
        EXPECT_TRUE(png.pixels == sent[i]) << "the pixels differ from those sent";
        ASSERT_TRUE(png.hasPhys) << "no pHYs chunk";
        EXPECT_EQ(png.physUnit, PNG_RESOLUTION_METER);
        EXPECT_EQ(png.xPerMetre, kDotsPerMetreAt500Dpi);
        EXPECT_EQ(png.yPerMetre, kDotsPerMetreAt500Dpi);
    }
}

// The reader pulled after its first image: bxhost keeps that file whole and fails with a message.
// bxhost asks the libfprint library for its devices beside the plug-in: its initialization nests
// inside the plug-in's, and the plug-in still finalizes.
TEST_F(FprintBxhost, ListLongShowsTheLibrarysDeviceStringBesideThePluginsId) {
    Bxhost host({"--reader-library", BXTEST_FPRINT_LIBRARY, "--plugin", BXTEST_PLUGIN_LIBRARY, "-v",
                 "list", "--long", "--json", "--wait", std::to_string(kPatience.count() / 4)},
                env_);
    ASSERT_EQ(host.finish(), 0) << host.output();
    const std::string &out = host.out();
    EXPECT_EQ(out.rfind("{\"readers\":[{\"id\":\"Upek", 0), 0u) << out;
    EXPECT_NE(out.find("\"readerLibrary\":\""), std::string::npos) << out;
    // One device, named by the library (its string is the library's to choose).
    const size_t devices = out.find("\"devices\":[{\"device\":\"");
    ASSERT_NE(devices, std::string::npos) << out;
    EXPECT_EQ(out.find("{\"device\"", devices + 12), std::string::npos)
        << "one device only: " << out;
    EXPECT_EQ(out.find("devicesError"), std::string::npos) << out;
    EXPECT_NE(host.err().find("bxhost: finalize: CAP_OK (0)\n"), std::string::npos) << host.err();
}

TEST_F(FprintBxhost, ReaderUnpluggedMidwayKeepsTheFirstImageAndFails) {
    Bxhost host(captureArgs(2), env_);
    const std::string reader = waitCaptureStarted(host);
    ASSERT_FALSE(reader.empty()) << host.output();
    VirtualSensor sensor;
    ASSERT_TRUE(sensor.connect(socket_)) << "the open reader has no socket at " << socket_;
    const auto pixels = ridgeImage(kWidth, kHeight, 7);
    ASSERT_TRUE(sensor.sendImage(kWidth, kHeight, pixels));
    std::string line;
    ASSERT_TRUE(host.waitForLine({"\"event\":\"saved\"", "\"sequence\":1,"}, line))
        << host.output();
    ASSERT_TRUE(sensor.sendUnplug());
    // The plug-in notices at its next enumeration pass, about 5 s later.
    EXPECT_TRUE(
        host.waitForLine({"\"event\":\"unplugged\"", "\"reader\":\"" + reader + "\""}, line))
        << host.output();
    EXPECT_EQ(host.finish(), 1) << host.output();
    EXPECT_NE(host.output().find("bxhost: " + reader + " was unplugged after 1 of 2 images"),
              std::string::npos)
        << host.output();
    EXPECT_EQ(entriesOf(out_), std::set<std::string>{reader + "-0001.png"});
    const Png png = readPng(out_ + "/" + reader + "-0001.png");
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_TRUE(png.pixels == pixels) << "the pixels differ from those sent";
}

}  // namespace
}  // namespace bxtest
