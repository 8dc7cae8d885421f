// The session reader on its own, with image files faked: the schedule a session turns into (when
// each reader is plugged and unplugged), which no replay through the library can tell apart from
// the timer's own patience with a host that takes its images late.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/session_file.h"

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
const bxsim::ImageProbe kFourByThree = [](const std::string &, bxsim::GreyImage &facts) {
    facts.width = 4;
    facts.height = 3;
    return std::string();
};

struct Schedule {
    const char *name;
    std::vector<std::string> events;
    std::vector<uint64_t> plugMs;  // the replayed plug events' times, alternating from a plug
};

void PrintTo(const Schedule &c, std::ostream *out) {
    *out << c.name;
}

class ReplaySchedule : public ::testing::TestWithParam<Schedule> {};

// Each plug event comes 2.5 s before its recorded time (the plug-in reports it at its next pass),
// never before 0, never out of order, and an unplug never before the last image of its plug.
TEST_P(ReplaySchedule, PlugsAndUnplugsComeEarlyButNeverBeforeTheirImages) {
    std::vector<bxsim::ScenarioReader> readers;
    ASSERT_EQ("", bxsim::parseSession(session(GetParam().events), "/rec", false, kFourByThree,
                                      readers));
    ASSERT_EQ(1u, readers.size());
    std::vector<uint64_t> times;
    for (const bxsim::PlugEvent &e : readers[0].events) {
        EXPECT_EQ(times.size() % 2 == 0, e.plug);
        times.push_back(e.atMs);
    }
    EXPECT_EQ(GetParam().plugMs, times);
}

const std::string kPlug = R"(,"device":"usb:1")";
const std::string kStarted = R"(,"result":0)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaySchedule,
    ::testing::Values(
        Schedule{"UnplugLongAfterTheLastImage",
                 {event(0, "plugged", kPlug), event(0.1, "capture-started", kStarted),
                  image(1.0, 1), event(9.0, "unplugged", kPlug)},
                 {0, 6500}},
        Schedule{"UnplugJustAfterTheLastImage",
                 {event(0, "plugged", kPlug), event(0.1, "capture-started", kStarted),
                  image(3.0, 1), event(3.1, "unplugged", kPlug)},
                 {0, 3001}},
        Schedule{"ReplugAfterAnUnplugThatWaitedForItsImage",
                 {event(0, "plugged", kPlug), event(0.1, "capture-started", kStarted),
                  image(4.0, 1), event(4.2, "unplugged", kPlug), event(4.3, "plugged", kPlug),
                  event(10.0, "unplugged", kPlug)},
                 {0, 4001, 4002, 7500}},
        Schedule{"PlugLateInTheRecording",
                 {event(5.0, "plugged", kPlug), event(5.1, "capture-started", kStarted),
                  image(6.0, 1)},
                 {2500}}),
    [](const testing::TestParamInfo<Schedule> &info) { return std::string(info.param.name); });

}  // namespace
