// bxhost record against the project's plug-in and simulator, and the round trip through the
// simulator's replay: a session recorded, replayed (fast and at its recorded moments) and
// recorded again holds the same events in the same order and the same pixels, ids and times
// aside.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/bounds.h"
#include "support/child_process.h"
#include "support/grey_files.h"
#include "support/png_file.h"

namespace {

using Json = nlohmann::json;

const std::string kBxhost = BXHOST_BINARY;
const std::string kSimulator = BXHOST_TEST_SIMULATOR;
const std::string kPlugin = BXHOST_TEST_PLUGIN;

struct Result {
    int exitCode;
    std::string out, err;
};

Result record(const std::vector<std::string> &args, std::map<std::string, std::string> env,
              std::chrono::seconds patience = bxtest::scaled(std::chrono::seconds(120))) {
    std::vector<std::string> all = {"record"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--reader-library", kSimulator, "--plugin", kPlugin});
    bxtest::ChildProcess child(kBxhost, all, env, patience);
    const int code = child.finish();
    return {code, child.out(), child.err()};
}

// One event as the round trip compares it: what happened to which device, with an image's
// size, resolution and pixels; never the id or the time.
struct Step {
    std::string event;
    int64_t result = 0;
    uint32_t width = 0, height = 0, dpiX = 0, dpiY = 0;
    std::vector<unsigned char> pixels;
    bool operator==(const Step &) const = default;
};

void PrintTo(const Step &s, std::ostream *out) {
    *out << s.event << " " << s.result << " " << s.width << "x" << s.height << " " << s.dpiX << "x"
         << s.dpiY << " (" << s.pixels.size() << " pixels)";
}

// The session of `folder`, checked line by line, as each device's steps in order.
std::map<std::string, std::vector<Step>> readSession(const std::string &folder) {
    std::map<std::string, std::vector<Step>> steps;
    const std::string text = bxtest::readBytes(folder + "/session.jsonl");
    EXPECT_FALSE(text.empty()) << folder;
    std::map<std::string, std::string> devices;  // id -> device string
    double last = 0;
    size_t lineNumber = 0;
    bool ended = false;
    size_t events = 0;
    for (size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        ++lineNumber;
        const Json line = Json::parse(text.substr(from, end - from), nullptr, false);
        EXPECT_FALSE(line.is_discarded()) << "line " << lineNumber;
        if (lineNumber == 1) {
            EXPECT_EQ("bxhost record", line.value("session", ""));
            EXPECT_EQ(1, line.value("version", 0));
            continue;
        }
        EXPECT_FALSE(ended) << "a line after the end";
        const double time = line.at("time").get<double>();
        EXPECT_GE(time, last) << "line " << lineNumber;
        last = time;
        const std::string event = line.at("event");
        if (event == "end") {
            ended = true;
            EXPECT_EQ(events, line.at("events").get<size_t>());
            continue;
        }
        ++events;
        const std::string id = line.at("reader");
        if (event == "plugged") {
            devices[id] = line.at("device");
        }
        Step step;
        step.event = event;
        step.result = line.value("result", int64_t{0});
        if (event == "image") {
            step.width = line.at("width");
            step.height = line.at("height");
            step.dpiX = line.at("horizontalDpi");
            step.dpiY = line.at("verticalDpi");
            const bxtest::Png png =
                bxtest::readPng(folder + "/" + line.at("file").get<std::string>());
            EXPECT_TRUE(png.ok) << png.error;
            EXPECT_EQ(step.width, png.width);
            EXPECT_EQ(step.height, png.height);
            EXPECT_EQ(id, png.texts.count("Reader") != 0 ? png.texts.at("Reader") : "");
            step.pixels = png.pixels;
        }
        steps[devices.at(id)].push_back(step);
    }
    EXPECT_TRUE(ended) << folder << ": no end line";
    return steps;
}

class BxhostRecord : public testing::Test {
  protected:
    void SetUp() override {
        struct stat status {};
        if (stat(kPlugin.c_str(), &status) != 0 || stat(kSimulator.c_str(), &status) != 0) {
            GTEST_SKIP() << "plug-in or simulated reader library not built";
        }
    }
    bxtest::TempDir dir_;
};

// Two readers of their own sizes; sim-1 is unplugged right after its first image has reached
// bxhost (by the preloaded shim, so the order holds on any machine).
const char *const kTwoReaders =
    "finger 100ms\n"
    "image 64 80 500\n"
    "reader usb:0001:0002:sim-0\n"
    "reader usb:0001:0003:sim-1 image 40 30 1000 500\n";

TEST_F(BxhostRecord, ASessionReplayedAndRecordedAgainHoldsTheSameEventsAndPixels) {
    const std::string first = dir_ / "first";
    Result r =
        record({first, "--count", "3"}, {{"BXSIM_SCENARIO_TEXT", kTwoReaders},
                                         {"LD_PRELOAD", BXHOST_TEST_UNPLUG_AFTER_IMAGE},
                                         {"BXTEST_UNPLUG_AFTER_IMAGE", "usb:0001:0003:sim-1"}});
    ASSERT_EQ(0, r.exitCode) << r.err;
    const auto recorded = readSession(first);
    ASSERT_EQ(2u, recorded.size());
    const std::vector<Step> &sim0 = recorded.at("usb:0001:0002:sim-0");
    const std::vector<Step> &sim1 = recorded.at("usb:0001:0003:sim-1");
    // Every image between its finger-down and finger-up; the capture stopped after the third.
    std::vector<std::string> kinds;
    for (const Step &step : sim0) {
        kinds.push_back(step.event);
    }
    EXPECT_EQ((std::vector<std::string>{"plugged", "capture-started", "finger-down", "image",
                                        "finger-up", "finger-down", "image", "finger-up",
                                        "finger-down", "image", "finger-up", "capture-stopped"}),
              kinds);
    ASSERT_GE(sim1.size(), 4u);
    EXPECT_EQ("image", sim1[3].event);
    EXPECT_EQ(40u, sim1[3].width);
    EXPECT_EQ(1000u, sim1[3].dpiX);
    EXPECT_EQ(500u, sim1[3].dpiY);
    EXPECT_EQ("unplugged", sim1.back().event);

    for (const char *mode : {" fast", ""}) {
        SCOPED_TRACE(std::string("replay") + mode);
        const std::string again = dir_ / (std::string("again") + mode);
        Result replayed =
            record({again, "--count", "3"}, {{"BXSIM_SCENARIO_TEXT", "replay " + first + mode}});
        ASSERT_EQ(0, replayed.exitCode) << replayed.err;
        EXPECT_EQ(recorded, readSession(again));
    }
}

TEST_F(BxhostRecord, AFolderHoldingASessionIsRefusedUnlessReplaced) {
    const std::map<std::string, std::string> env = {
        {"BXSIM_SCENARIO_TEXT", "finger 50ms\nimage 8 8 500\nreader usb:0001:0002:sim-0\n"}};
    const std::string folder = dir_ / "s";
    ASSERT_EQ(0, record({folder, "-c", "1", "-q"}, env).exitCode);
    const std::string before = bxtest::readBytes(folder + "/session.jsonl");
    Result refused = record({folder, "-c", "2"}, env);
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.err.find("holds a session already")) << refused.err;
    EXPECT_EQ(before, bxtest::readBytes(folder + "/session.jsonl"));
    Result replaced = record({folder, "-c", "2", "--replace"}, env);
    ASSERT_EQ(0, replaced.exitCode) << replaced.err;
    const auto steps = readSession(folder);
    size_t images = 0;
    for (const Step &step : steps.at("usb:0001:0002:sim-0")) {
        images += step.event == "image" ? 1 : 0;
    }
    EXPECT_EQ(2u, images);
    // Nothing but the session and its images: no temporary file left behind.
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "session.jsonl" || name.find(".png") == name.size() - 4) << name;
    }
}

// A reader far faster than the disk (instant mode: an image per memcpy; each PNG a 1 MiB encode
// and an fsync) waits for the writer instead of queueing its images: 300 images of 1 MiB are
// recorded in a process that never holds much more than the writer's 96 MiB bound. Memory, not
// time: the verdict is the same on any machine.
TEST_F(BxhostRecord, AReaderFasterThanTheDiskWaitsInsteadOfFillingMemory) {
    if (BX_TEST_SLOWDOWN > 1) {
        GTEST_SKIP() << "a sanitizer's quarantine and shadow memory are not bxhost's: plain builds "
                        "check the bound";
    }
    // One flat image: quick to encode, so the test is short, yet far slower than a memcpy.
    const std::string images = dir_ / "images";
    std::filesystem::create_directory(images);
    bxtest::writePng(images + "/flat.png", 1024, 1024, std::vector<unsigned char>(1 << 20, 128));
    const std::string folder = dir_ / "fast";
    Result r = record({folder, "-c", "300", "-q"},
                      {{"BXSIM_SCENARIO_TEXT", "instant on\nreader usb:1 images " + images}});
    ASSERT_EQ(0, r.exitCode) << r.err;
    size_t recorded = 0;
    const auto steps = readSession(folder);
    for (const Step &step : steps.at("usb:1")) {
        recorded += step.event == "image" ? 1 : 0;
    }
    EXPECT_EQ(300u, recorded);
    struct rusage usage {};
    ASSERT_EQ(0, getrusage(RUSAGE_CHILDREN, &usage));
    EXPECT_LT(usage.ru_maxrss, 220 * 1024) << "kB at most in bxhost: its images piled up";
}

// Every entry of `folder`, hidden ones too, with its bytes.
std::map<std::string, std::string> contents(const std::string &folder) {
    std::map<std::string, std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        entries[entry.path().filename()] = bxtest::readBytes(entry.path());
    }
    return entries;
}

// The disk fills up (by the preloaded shim, at a known image) while a recording is under way.
std::map<std::string, std::string> fullDisk(const std::string &under, int writes,
                                            const std::string &scenario) {
    return {{"BXSIM_SCENARIO_TEXT", scenario},
            {"LD_PRELOAD", BXHOST_TEST_FULL_DISK},
            {"BXTEST_FULL_DISK", std::filesystem::canonical(under).string()},
            {"BXTEST_FULL_DISK_WRITES", std::to_string(writes)}};
}

const char *const kOneReader = "finger 20ms\nimage 16 16 500\nreader usb:0001:0002:sim-0\n";

// The last image wanted cannot be written: it was queued in time, so only the writer's end
// tells. The recording fails with the cause and the file, and no session names images that
// are not there.
TEST_F(BxhostRecord, AnImageThatCannotBeWrittenLeavesNoSession) {
    const std::string folder = dir_ / "s";
    Result r = record({folder, "-c", "3", "-q"}, fullDisk(dir_.path(), 2, kOneReader));
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("No space left on device")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("-0003.png")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(folder + "/session.jsonl"))
        << "a session naming an image that was never written";
    EXPECT_TRUE(contents(folder).empty()) << "files of a failed recording left behind";
}

// The disk is slow on the last image wanted: the recording waits for it, and only then does its
// session take its place, naming images that are all there.
TEST_F(BxhostRecord, TheSessionWaitsForItsLastImage) {
    const std::string folder = dir_ / "s";
    std::map<std::string, std::string> env = fullDisk(dir_.path(), 1000, kOneReader);
    env["BXTEST_SLOW_WRITE"] = "3";
    env["BXTEST_SLOW_WRITE_MS"] = std::to_string(1000 * bxtest::slowdown());
    Result r = record({folder, "-c", "3", "-q"}, env);
    ASSERT_EQ(0, r.exitCode) << r.err;
    size_t images = 0;
    const auto steps = readSession(folder);  // fails on an image named that is not there
    for (const Step &step : steps.at("usb:0001:0002:sim-0")) {
        images += step.event == "image" && !step.pixels.empty() ? 1 : 0;
    }
    EXPECT_EQ(3u, images);
}

const char *const kTwoInstantReaders =
    "instant on\nimage 200 200 500\nreader usb:0001:0002:sim-0\nreader usb:0001:0003:sim-1\n";

// The disk fills up under two readers far faster than it while a recording replaces an old one:
// the first failure ends the recording (no capture thread is left waiting for a writer that
// cannot write, nor for a main thread that stops its capture), its cause is told with the file,
// and the old recording stays as it was, with nothing of the new one beside it.
TEST_F(BxhostRecord, AFullDiskEndsAReplacingRecordingAndKeepsTheOldOne) {
    const std::string folder = dir_ / "s";
    ASSERT_EQ(
        0,
        record({folder, "-c", "3", "-q"}, {{"BXSIM_SCENARIO_TEXT", kTwoInstantReaders}}).exitCode);
    const auto before = contents(folder);
    ASSERT_EQ(7u, before.size());
    Result r = record({folder, "-c", "400", "-q", "--replace"},
                      fullDisk(dir_.path(), 20, kTwoInstantReaders), bxtest::hangBound());
    ASSERT_NE(-1, r.exitCode) << "record hung\n" << r.err;
    EXPECT_EQ(1, r.exitCode) << r.err;
    // One line: the first failure, as the disk gave it, with the image's place in the folder.
    EXPECT_EQ(0u, r.err.find("bxhost: cannot write " + folder + "/Upek")) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("/Upek[12]-[0-9]{4}\\.png: No space left on "
                                                    "device \\(no session written; the old one "
                                                    "is as it was\\)\n$")))
        << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_EQ(before, contents(folder)) << "the old recording was touched";
}

// A recording ended by its count holds no unplug: replayed to a host that asks for more images
// than it holds, its reader leaves after the last one (said once), and the host's capture ends by
// its own rules instead of waiting for ever.
TEST_F(BxhostRecord, AReplayThatRunsOutEndsTheHostsCapture) {
    const std::string first = dir_ / "first";
    ASSERT_EQ(
        0, record({first, "--count", "3", "-q"}, {{"BXSIM_SCENARIO_TEXT", kOneReader}}).exitCode);
    bxtest::ChildProcess capture(kBxhost,
                                 {"capture", "-c", "5", "-o", dir_ / "out", "--reader-library",
                                  kSimulator, "--plugin", kPlugin},
                                 {{"BXSIM_SCENARIO_TEXT", "replay " + first + " fast"}});
    const int code = capture.finish();
    ASSERT_NE(-1, code) << "the capture waited for ever\n" << capture.output();
    EXPECT_EQ(1, code) << capture.output();
    EXPECT_NE(std::string::npos, capture.err().find("unplugged after 3 of 5 images"))
        << capture.output();
}

// A replacing recording whose last step fails (its session cannot be moved in) puts the old
// recording back as it was: it was set aside, not removed, until the new one was in place.
TEST_F(BxhostRecord, AReplacementThatFailsInItsLastStepPutsTheOldRecordingBack) {
    const std::map<std::string, std::string> env = {{"BXSIM_SCENARIO_TEXT", kOneReader}};
    const std::string folder = dir_ / "s";
    ASSERT_EQ(0, record({folder, "-c", "3", "-q"}, env).exitCode);
    const auto before = contents(folder);
    std::map<std::string, std::string> failing = env;
    failing["BXTEST_FAIL_MOVE_TO"] = "session.jsonl";
    failing["LD_PRELOAD"] = BXHOST_TEST_FULL_DISK;
    Result r = record({folder, "-c", "2", "-q", "--replace"}, failing);
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("(the old recording is as it was)")) << r.err;
    EXPECT_EQ(before, contents(folder)) << "the old recording was not put back\n" << r.err;
}

// A recording that replaces a longer one leaves nothing of the old: its images are gone with
// its session, and no temporary file stays.
TEST_F(BxhostRecord, AReplacedRecordingLeavesNothingOfTheOld) {
    const std::map<std::string, std::string> env = {{"BXSIM_SCENARIO_TEXT", kOneReader}};
    const std::string folder = dir_ / "s";
    ASSERT_EQ(0, record({folder, "-c", "3", "-q"}, env).exitCode);
    ASSERT_EQ(4u, contents(folder).size());
    Result r = record({folder, "-c", "1", "-q", "--replace"}, env);
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::set<std::string> names;
    for (const auto &[name, bytes] : contents(folder)) {
        names.insert(name);
    }
    EXPECT_EQ((std::set<std::string>{"Upek1-0001.png", "session.jsonl"}), names);
    size_t images = 0;
    const auto steps = readSession(folder);
    for (const Step &step : steps.at("usb:0001:0002:sim-0")) {
        images += step.event == "image" ? 1 : 0;
    }
    EXPECT_EQ(1u, images);
}

// A file beside the old recording that is not one of its images is never replaced: the new
// recording that would take its name fails before anything is touched.
TEST_F(BxhostRecord, AReplacingRecordingNeverTakesAnotherFilesName) {
    const std::map<std::string, std::string> env = {{"BXSIM_SCENARIO_TEXT", kOneReader}};
    const std::string folder = dir_ / "s";
    ASSERT_EQ(0, record({folder, "-c", "1", "-q"}, env).exitCode);
    bxtest::writeBytes(folder + "/Upek1-0002.png", "not of the recording");
    const auto before = contents(folder);
    Result r = record({folder, "-c", "2", "-q", "--replace"}, env);
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_EQ("bxhost: cannot write " + folder +
                  "/Upek1-0002.png: a file of that name exists already (not replaced)\n",
              r.err);
    EXPECT_EQ(before, contents(folder));
}

// The session replaced is a file like any other: lines of any shape are read without harm, and
// only plain names in its own folder are taken for its images.
TEST_F(BxhostRecord, AnOddSessionIsReplacedAndNothingOutsideItsFolderGoes) {
    const std::string folder = dir_ / "s";
    std::filesystem::create_directory(folder);
    bxtest::writeBytes(dir_ / "outside.png", "not the recording's");
    bxtest::writeBytes(folder + "/.hidden.png", "not the recording's");
    bxtest::writeBytes(folder + "/Upek1-0009.png", "the old recording's");
    bxtest::writeBytes(folder + "/session.jsonl",
                       "{\"event\":5,\"file\":\"Upek1-0001.png\"}\n"
                       "{\"event\":\"image\",\"file\":7}\n"
                       "{\"event\":\"image\",\"file\":\"../outside.png\"}\n"
                       "{\"event\":\"image\",\"file\":\".hidden.png\"}\n"
                       "[\"image\"]\nnot json at all\n"
                       "{\"event\":\"image\",\"file\":\"Upek1-0009.png\"}\n");
    Result r =
        record({folder, "-c", "1", "-q", "--replace"}, {{"BXSIM_SCENARIO_TEXT", kOneReader}});
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::set<std::string> names;
    for (const auto &[name, bytes] : contents(folder)) {
        names.insert(name);
    }
    EXPECT_EQ((std::set<std::string>{".hidden.png", "Upek1-0001.png", "session.jsonl"}), names);
    EXPECT_EQ("not the recording's", bxtest::readBytes(dir_ / "outside.png"));
}

// A recording is its user's alone unless --mode shares it: the folders record makes and the
// files it writes.
TEST_F(BxhostRecord, TheRecordingIsItsUsersAloneUnlessShared) {
    const std::map<std::string, std::string> env = {{"BXSIM_SCENARIO_TEXT", kOneReader}};
    struct Case {
        std::vector<std::string> mode;
        unsigned file, folder;
    };
    for (const Case &c : {Case{{}, 0600, 0700}, Case{{"--mode", "0644"}, 0644, 0755},
                          Case{{"--mode", "640"}, 0640, 0750}}) {
        const std::string made = dir_ / ("made" + std::to_string(c.file));
        std::vector<std::string> args = {made + "/s", "-c", "2", "-q"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        Result r = record(args, env);
        ASSERT_EQ(0, r.exitCode) << r.err;
        for (const std::string &path : {made, made + "/s"}) {
            struct stat status {};
            ASSERT_EQ(0, stat(path.c_str(), &status));
            EXPECT_EQ(c.folder, status.st_mode & 07777) << path;
        }
        for (const auto &[name, bytes] : contents(made + "/s")) {
            struct stat status {};
            ASSERT_EQ(0, stat((made + "/s/" + name).c_str(), &status));
            EXPECT_EQ(c.file, status.st_mode & 07777) << name;
        }
    }
}

TEST_F(BxhostRecord, NeedsItsFolder) {
    Result r = record({}, {});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("record needs the session's folder")) << r.err;
}

}  // namespace
