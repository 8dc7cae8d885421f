// A session recorded from a real reader (libfprint's aes3500 recording, its USB traffic played
// back by umockdev) through the libfprint reader library, then played back by the simulator and
// recorded again: both sessions hold libfprint's own image, pixel for pixel, under the device
// string the libfprint library gave the reader.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fprint/tsan_suppressions.h"
#include "support/bounds.h"
#include "support/child_process.h"
#include "support/grey_files.h"
#include "support/png_file.h"
#include "support/watchdog.h"

namespace bxtest {
namespace {

using Json = nlohmann::json;

const auto kPatience = scaled(std::chrono::seconds(300));

// What a session holds of its one reader: its device string, the steps, and its images' pixels.
struct Recorded {
    std::string device;
    std::vector<std::string> events;
    std::vector<std::vector<unsigned char>> images;
};

Recorded readSession(const std::string &folder) {
    Recorded recorded;
    const std::string text = readBytes(folder + "/session.jsonl");
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        const Json line = Json::parse(text.substr(from, end - from), nullptr, false);
        EXPECT_FALSE(line.is_discarded()) << text;
        if (!line.contains("event")) {
            continue;  // the header
        }
        const std::string event = line.at("event");
        recorded.events.push_back(event);
        if (event == "plugged") {
            recorded.device = line.at("device").is_string() ? line.at("device") : "";
        } else if (event == "image") {
            const Png png = readPng(folder + "/" + line.at("file").get<std::string>());
            EXPECT_TRUE(png.ok) << png.error;
            recorded.images.push_back(png.pixels);
        }
    }
    return recorded;
}

// The events without the touches that gave no image (a finger-down then a finger-up): the
// simulator replays images, and the plug-in reports a touch around each of them only.
std::vector<std::string> withoutEmptyTouches(const std::vector<std::string> &events) {
    std::vector<std::string> kept;
    for (const std::string &event : events) {
        if (event == "finger-up" && !kept.empty() && kept.back() == "finger-down") {
            kept.pop_back();
            continue;
        }
        kept.push_back(event);
    }
    return kept;
}

TEST(FprintRecordReplay, ARealReadersSessionPlaysBackWithLibfprintsPixels) {
    TempDir dir;
    armWatchdog(std::chrono::seconds(3 * kPatience.count()));
    const std::string recording = std::string(BXTEST_RECORDINGS) + "/aes3500";
    const Png expected = readPng(recording + "/capture.png");
    ASSERT_TRUE(expected.ok) << expected.error;
    ASSERT_EQ(expected.colorType, PNG_COLOR_TYPE_RGB);
    std::vector<unsigned char> green;  // libfprint's suite stores its grey image as RGB
    for (size_t i = 1; i < expected.pixels.size(); i += 3) {
        green.push_back(expected.pixels[i]);
    }
    std::map<std::string, std::string> env = {
        {"BXFPRINT_DEVICE_BOUND_MS",
         std::to_string(scaled(std::chrono::seconds(10)).count() * 1000)}};
    if (const std::string tsan = childTsanOptions(dir.path()); !tsan.empty()) {
        env["TSAN_OPTIONS"] = tsan;
    }

    const std::string field = dir / "field";
    ChildProcess atStation(
        BXTEST_REPLAY,
        {recording, BXTEST_BXHOST, "--reader-library", BXTEST_FPRINT_LIBRARY, "--plugin",
         BXTEST_PLUGIN_LIBRARY, "record", field, "--count", "1", "-q"},
        env, kPatience);
    ASSERT_EQ(0, atStation.finish()) << atStation.output();
    const Recorded first = readSession(field);
    ASSERT_EQ(1u, first.images.size()) << atStation.output();
    EXPECT_TRUE(first.images[0] == green) << "the recorded pixels differ from libfprint's image";
    EXPECT_FALSE(first.device.empty()) << "the libfprint library's device string was not paired";

    env["BXSIM_SCENARIO_TEXT"] = "replay " + field + " fast";
    const std::string again = dir / "again";
    ChildProcess inCi(BXTEST_BXHOST,
                      {"--reader-library", BXTEST_SIMULATOR_LIBRARY, "--plugin",
                       BXTEST_PLUGIN_LIBRARY, "record", again, "--count", "1", "-q"},
                      env, kPatience);
    ASSERT_EQ(0, inCi.finish()) << inCi.output();
    const Recorded replayed = readSession(again);
    EXPECT_EQ(first.device, replayed.device);
    EXPECT_EQ(withoutEmptyTouches(first.events), replayed.events);
    ASSERT_EQ(1u, replayed.images.size());
    EXPECT_TRUE(replayed.images[0] == green) << "the replayed pixels differ from libfprint's image";
}

}  // namespace
}  // namespace bxtest
