// The session reader on its own, with image files faked: the schedule a session turns into (when
// each reader is plugged and unplugged), which no replay through the library can tell apart from
// the timer's own patience with a host that takes its images late.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#include "simulator/session_file.h"
#include "support/grey_files.h"

namespace {

const char *const kHeader = R"({"session":"bxhost record","version":1})";

std::string event(double time, const std::string &kind, const std::string &rest = "") {
    char head[96];
    std::snprintf(head, sizeof head, R"({"time":%.3f,"event":"%s","reader":"Upek1")", time,
                  kind.c_str());
    return std::string(head) + rest + "}";
}

std::string image(double time, int n) {
    return event(time, "image",
                 R"(,"width":4,"height":3,"horizontalDpi":500,"verticalDpi":500,"file":"i)" +
                     std::to_string(n) + R"(.png")");
}

// A session of one reader from the given lines (header and end line added).
std::string session(const std::vector<std::string> &events) {
    std::string text = std::string(kHeader) + "\n";
    for (const std::string &line : events) {
        text += line + "\n";
    }
    return text + R"({"time":99,"event":"end","events":)" + std::to_string(events.size()) + "}\n";
}

// Every named file is a 4 x 3 image.
const bxsim::ImageProbe kFourByThree = [](std::string &, bxsim::GreyImage &facts) {
    facts.width = 4;
    facts.height = 3;
    return std::string();
};

struct Schedule {
    const char *name;
    std::vector<std::string> events;
    std::vector<uint64_t> plugMs;  // the replayed plug events' times, alternating from a plug
    bool hold = false;             // `replay DIR hold`
    bool endsThere = false;        // the last unplug is where the recording ended
};

void PrintTo(const Schedule &c, std::ostream *out) {
    *out << c.name;
}

class ReplaySchedule : public ::testing::TestWithParam<Schedule> {};

// Each plug event comes 2.5 s before its recorded time (the plug-in reports it at its next pass),
// never before 0, never out of order, and an unplug never before the last image of its plug. A
// reader still plugged where the recording ended (99 s here) leaves there, not before (nor
// before its last image), unless held.
TEST_P(ReplaySchedule, PlugsAndUnplugsComeEarlyButNeverBeforeTheirImages) {
    std::vector<bxsim::ScenarioReader> readers;
    bxsim::ReplayOptions options;
    options.hold = GetParam().hold;
    ASSERT_EQ("", bxsim::parseSession(session(GetParam().events), "/rec", options, kFourByThree,
                                      readers));
    ASSERT_EQ(1u, readers.size());
    EXPECT_EQ(GetParam().hold, readers[0].hold);
    EXPECT_EQ("/rec", readers[0].replayOf);
    std::vector<uint64_t> times;
    for (const bxsim::PlugEvent &e : readers[0].events) {
        EXPECT_EQ(times.size() % 2 == 0, e.plug);
        EXPECT_EQ(e.recordingEnd, GetParam().endsThere && &e == &readers[0].events.back());
        times.push_back(e.atMs);
    }
    EXPECT_EQ(GetParam().plugMs, times);
}

const std::string kPlug = R"(,"device":"usb:1")";
const std::string kStarted = R"(,"result":0)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaySchedule,
    ::testing::Values(Schedule{"UnplugLongAfterTheLastImage",
                               {event(0, "plugged", kPlug), event(0.1, "capture-started", kStarted),
                                image(1.0, 1), event(9.0, "unplugged", kPlug)},
                               {0, 6500}},
                      Schedule{"UnplugJustAfterTheLastImage",
                               {event(0, "plugged", kPlug), event(0.1, "capture-started", kStarted),
                                image(3.0, 1), event(3.1, "unplugged", kPlug)},
                               {0, 3001}},
                      Schedule{"ReplugAfterAnUnplugThatWaitedForItsImage",
                               {event(0, "plugged", kPlug), event(0.1, "capture-started", kStarted),
                                image(4.0, 1), event(4.2, "unplugged", kPlug),
                                event(4.3, "plugged", kPlug), event(10.0, "unplugged", kPlug)},
                               {0, 4001, 4002, 7500}},
                      Schedule{"StillPluggedWhereTheRecordingEnded",
                               {event(5.0, "plugged", kPlug),
                                event(5.1, "capture-started", kStarted), image(6.0, 1)},
                               {2500, 99000},
                               false,
                               true},
                      Schedule{"EndedRightAfterTheLastImage",
                               {event(0, "plugged", kPlug), event(0.1, "capture-started", kStarted),
                                image(99.0, 1)},
                               {0, 99001},
                               false,
                               true},
                      Schedule{"HeldWhereTheRecordingEnded",
                               {event(5.0, "plugged", kPlug),
                                event(5.1, "capture-started", kStarted), image(6.0, 1)},
                               {2500},
                               true}),
    [](const testing::TestParamInfo<Schedule> &info) { return std::string(info.param.name); });

// Loading decodes each file once, however many lines or names lead to it, and counts its pixels
// once against the scenario's budget; the file that would pass the budget is refused saying so.
TEST(LoadBudget, DecodesEachFileOnceAndRefusesTheFileThatPassesTheBudget) {
    bxtest::TempDir dir;
    bxtest::writePng(dir / "a.png", 8, 8, bxtest::pattern(8, 8, 1));
    ASSERT_EQ(0, ::link((dir / "a.png").c_str(), (dir / "same-as-a.png").c_str()));
    bxtest::writePng(dir / "b.png", 8, 8, bxtest::pattern(8, 8, 2));
    bxsim::LoadBudget budget(nullptr, 100);
    bxsim::GreyImage facts;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ("", budget.facts(dir / (i % 2 == 0 ? "a.png" : "same-as-a.png"), facts)) << i;
        EXPECT_EQ(8u, facts.width);
        EXPECT_TRUE(facts.pixels.empty()) << "only the facts are kept";
    }
    EXPECT_EQ(64u, budget.decodedPixels());
    EXPECT_EQ(
        "decoding it would pass the scenario's budget of 100 decoded pixels (64 so far, each "
        "file counted once)",
        budget.facts(dir / "b.png", facts));
}

TEST(LoadBudget, StopsBeforeTheNextFileOnceInterrupted) {
    bxtest::TempDir dir;
    bxtest::writePng(dir / "a.png", 8, 8, bxtest::pattern(8, 8, 1));
    std::atomic<int> interrupt{0};
    bxsim::LoadBudget budget(&interrupt);
    bxsim::GreyImage facts;
    ASSERT_EQ("", budget.facts(dir / "a.png", facts));
    interrupt = SIGINT;
    EXPECT_EQ("loading stopped by SIGINT", budget.facts(dir / "a.png", facts));
    interrupt = SIGTERM;
    std::vector<bxsim::ScenarioReader> readers;
    EXPECT_EQ("/rec/session.jsonl: line 1: loading stopped by SIGTERM",
              bxsim::parseSession(session({}), "/rec", {}, kFourByThree, readers, &interrupt));
}

}  // namespace
