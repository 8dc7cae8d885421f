// Scenarios of the simulated reader library: the text format, the load-time environment, and
// readers plugged and unplugged on their own.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"
#include "simulator/fingerprint/fingerprint.h"
#include "support/bounds.h"
#include "support/simulator_checks.h"

// POSIX leaves it to the program to declare this variable; runProcess copies it to build the
// environment of each child.
extern char **environ;

namespace {

// The last argument of the bxsim_wait_ calls below. Their result is compared with 0, so an event
// that fails to come within this bound fails the test.
const uint32_t kWaitMs = bxtest::hangBoundMs();

// Relies on the library ending the text with a null even when there is no error, since the array
// starts uninitialised. Tests that compare whole messages, or their length, hold only for messages
// that fit in 511 characters.
std::string scenarioError() {
    char text[512];
    bxsim_scenario_error(text, sizeof text);
    return text;
}

// Device strings in the order the library lists them, duplicates kept. A failed enumeration also
// gives an empty vector, so a caller expecting no readers cannot tell the two apart.
std::vector<std::string> listed() {
    std::vector<std::string> devices;
    AbsDeviceList *list = nullptr;
    if (ABSEnumerateDevices("usb", &list) == 0) {
        for (uint32_t i = 0; i < list->count; ++i) {
            // Makes a copy of the string, because the list it lies in is freed before the function
            // returns.
            devices.emplace_back(absDeviceListItem(list, i));
        }
        ABSFree(list);
    }
    return devices;
}

class Scenario : public ::testing::Test {
  protected:
    // The simulator's state belongs to the process, not to a test, and many tests end with
    // connections open and without ABSTerminate. Resetting on both sides gives each test a clean
    // start and leaves nothing running, such as a plug timer, for whatever comes next.
    void SetUp() override { bxsim_reset(); }
    void TearDown() override { bxsim_reset(); }
};

// ---------------------------------------------------------------------------------------------
// The text

struct GoodCase {
    // Also becomes the end of the test's name, through the lambda given to
    // INSTANTIATE_TEST_SUITE_P, so it must be unique in its suite and made of letters, digits and
    // underscores.
    const char *name;
    std::string text;
    std::vector<std::string> atStart;  // readers listed right after the first ABSInitialize
    // GoogleTest finds this by argument-dependent lookup and uses it when it prints the parameter;
    // without it a failing case would be shown as the raw bytes of the struct.
    friend void PrintTo(const GoodCase &c, std::ostream *out) { *out << c.name; }
};

class GoodScenario : public Scenario, public ::testing::WithParamInterface<GoodCase> {};

TEST_P(GoodScenario, LoadsAndPlugsItsReadersAtTimeZero) {
    ASSERT_EQ(bxsim_load_scenario(GetParam().text.c_str()), 0) << scenarioError();
    EXPECT_EQ(scenarioError(), "");
    EXPECT_EQ(bxsim_reader_count(nullptr), 0);  // the clock starts with ABSInitialize
    ASSERT_EQ(ABSInitialize(), 0);
    // The order counts too: readers must be listed as the scenario names them, and a device named
    // twice must appear twice.
    EXPECT_EQ(listed(), GetParam().atStart);
}

// A reader whose first event is an unplug counts as plugged from time zero, so \"unplug 10s plug
// 20s\" is listed at the start, while \"plug 1h\" is not. In HandLimits the second reader repeats
// the upper limits in hexadecimal: 0x400 is 1024 and 0xF4240 is 1000000. The longest device string
// has exactly BXSIM_MAX_DEVICE characters; the case one longer is among the bad ones.
INSTANTIATE_TEST_SUITE_P(
    Simulator, GoodScenario,
    ::testing::Values(
        GoodCase{"Empty", "", {}}, GoodCase{"OnlyComments", "# nothing\n   \n\t# at all\n", {}},
        GoodCase{"TwoReaders", "reader usb:a\nreader usb:b # the second\n", {"usb:a", "usb:b"}},
        GoodCase{"Duplicates", "reader usb:a\nreader usb:a\n", {"usb:a", "usb:a"}},
        GoodCase{"CrlfAndTabs", "reader\tusb:a\r\nseed 0x10\r\n", {"usb:a"}},
        GoodCase{
            "LaterPlugIsNotThereYet", "reader usb:now\nreader usb:later plug 1h\n", {"usb:now"}},
        GoodCase{"UnplugFirstMeansPluggedAtZero", "reader usb:u unplug 10s plug 20s", {"usb:u"}},
        GoodCase{"Everything",
                 "seed 42\nfinger 1.5s\njitter 20\nimage 300 400 500\nwaiting 250ms\n"
                 "instant off\nignore-foreign-cancel on\nfingers 2\nturn 7\nquality poor\n"
                 "fail grab after 5 times 2\nfail enumerate after 3 forever status -5\n"
                 "reader usb:0001:0002:x plug 0 unplug 2s plug 3000ms finger off jitter 0 "
                 "image 100 100 1000 500 fingers 1 turn 3 quality good\n",
                 {"usb:0001:0002:x"}},
        GoodCase{"HandLimits",
                 "fingers 1024\nturn 1000000\nquality mixed\nreader usb:a fingers 1 turn 1\n"
                 "reader usb:b fingers 0x400 turn 0xF4240 quality good\n",
                 {"usb:a", "usb:b"}},
        GoodCase{"LongestDevice",
                 "reader " + std::string(BXSIM_MAX_DEVICE, 'd'),
                 {std::string(BXSIM_MAX_DEVICE, 'd')}}),
    [](const ::testing::TestParamInfo<GoodCase> &info) { return std::string(info.param.name); });

// Every numeric field over its whole range, decimal and hexadecimal: both ends are taken, one
// past either end is refused with the field's name.
struct NumberCase {
    const char *name;
    std::string text;
    const char *refusal;  // null: accepted; else the error starts with it
    friend void PrintTo(const NumberCase &c, std::ostream *out) { *out << c.name; }
};

class ScenarioNumbers : public Scenario, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(ScenarioNumbers, TakeTheirWholeRangeInDecimalAndHex) {
    const NumberCase &c = GetParam();
    const int32_t result = bxsim_load_scenario(c.text.c_str());
    if (c.refusal == nullptr) {
        EXPECT_EQ(0, result) << scenarioError();
    } else {
        EXPECT_EQ(-1, result);
        // Searching backwards from position 0 can match only at position 0, so rfind(x, 0) == 0
        // means \"starts with x\". The tests below use the same idiom.
        EXPECT_EQ(0u, scenarioError().rfind(c.refusal, 0)) << scenarioError();
    }
}

// Seeds are unsigned 64-bit: 18446744073709551615 is 2^64 - 1, and one more would wrap to 0 if
// overflow went unnoticed. SeedLeadingZeros and SeedTooLong both have the value 1, so it is the
// number of digits that gets the second one refused. A status is a signed 32-bit number:
// -0x80000000 is its minimum and is taken, while 0x80000000 is 2147483648, one past its maximum.
// The top of \"times\" is 4294967294, one below the top of \"after\".
INSTANTIATE_TEST_SUITE_P(
    Simulator, ScenarioNumbers,
    ::testing::Values(
        NumberCase{"SeedZero", "seed 0", nullptr},
        NumberCase{"SeedMaxDecimal", "seed 18446744073709551615", nullptr},
        NumberCase{"SeedMaxHex", "seed 0xFFFFFFFFFFFFFFFF", nullptr},
        NumberCase{"SeedNineteenDigits", "seed 1000000000000000000", nullptr},
        NumberCase{"SeedLeadingZeros", "seed 00000000000000000001", nullptr},
        NumberCase{"SeedPastMaxDecimal", "seed 18446744073709551616", "line 1: bad seed"},
        NumberCase{"SeedFarPastMaxDecimal", "seed 99999999999999999999", "line 1: bad seed"},
        NumberCase{"SeedPastMaxHex", "seed 0x10000000000000000", "line 1: bad seed"},
        NumberCase{"SeedTooLong", "seed 000000000000000000001", "line 1: bad seed"},
        NumberCase{"JitterMax", "jitter 45\njitter 0x2D", nullptr},
        NumberCase{"JitterPastMax", "jitter 0x2E", "line 1: bad jitter percent"},
        NumberCase{"ImageLimits", "image 4096 0x1000 100000 0x186A0\nimage 1 0x1 1", nullptr},
        NumberCase{"ImagePastMax", "image 4097 1 500", "line 1: bad image width"},
        NumberCase{"FingersLimits", "fingers 1024\nfingers 0x400\nfingers 0x1", nullptr},
        NumberCase{"FingersPastMax", "fingers 0x401", "line 1: bad finger count"},
        NumberCase{"FailCountsMax",
                   "fail grab after 4294967295 times 4294967294\n"
                   "fail open after 0xFFFFFFFF times 0xFFFFFFFE",
                   nullptr},
        NumberCase{"FailAfterPastMax", "fail grab after 4294967296 times 1",
                   "line 1: bad call count"},
        NumberCase{"FailTimesPastMax", "fail grab after 0 times 0xFFFFFFFF",
                   "line 1: bad failure count"},
        NumberCase{"StatusLimits",
                   "fail grab after 0 forever status -2147483648\n"
                   "fail open after 0 forever status 2147483647\n"
                   "fail enumerate after 0 forever status -0x80000000\n"
                   "fail initialize after 0 forever status 0x7FFFFFFF",
                   nullptr},
        NumberCase{"StatusPastMax", "fail grab after 0 forever status 0x80000000",
                   "line 1: bad status"}),
    [](const ::testing::TestParamInfo<NumberCase> &info) { return std::string(info.param.name); });

struct BadCase {
    const char *name;
    std::string text;
    std::string error;  // the message starts with this
    friend void PrintTo(const BadCase &c, std::ostream *out) { *out << c.name; }
};

class BadScenario : public Scenario, public ::testing::WithParamInterface<BadCase> {};

// Sets up a reader and instant mode by direct calls, has the bad text refused, then uses both. A
// load that reset the simulator before it had parsed the whole text would lose them and fail here.
TEST_P(BadScenario, IsRefusedWithItsLineAndChangesNothing) {
    ASSERT_GE(bxsim_attach("usb:kept"), 1);
    bxsim_set_instant(1);
    EXPECT_EQ(bxsim_load_scenario(GetParam().text.c_str()), -1);
    const std::string error = scenarioError();
    EXPECT_EQ(error.rfind(GetParam().error, 0), 0u) << error;
    // With no buffer the call still returns the length of the message, so this also shows that
    // scenarioError did not cut it short.
    EXPECT_EQ(bxsim_scenario_error(nullptr, 0), static_cast<int32_t>(error.size()));
    // Nothing changed: the reader and the mode set before are still there.
    ASSERT_EQ(ABSInitialize(), 0);
    EXPECT_EQ(listed(), std::vector<std::string>{"usb:kept"});
    uint32_t connection = 0;
    ASSERT_EQ(ABSOpen("usb:kept", &connection), 0);
    AbsOperation op{1, nullptr, nullptr, 0, 1};
    AbsImage *image = nullptr;
    EXPECT_EQ(ABSGrab(connection, &op, 3, &image, 8), 0);  // instant mode still on
    ABSFree(image);
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, BadScenario,
    ::testing::Values(
        BadCase{"UnknownKeyword", "reader usb:a\nreaders usb:b\n", "line 2: unknown keyword"},
        BadCase{"MissingDevice", "\n\nreader\n", "line 3: missing device string"},
        BadCase{"DeviceTooLong", "reader " + std::string(BXSIM_MAX_DEVICE + 1, 'd'),
                "line 1: device string longer than 515"},
        BadCase{"UnknownOption", "reader usb:a blink 3", "line 1: unknown reader option"},
        BadCase{"BadDuration", "reader usb:a plug soon", "line 1: bad time"},
        BadCase{"FractionOfMilliseconds", "reader usb:a plug 1.5ms", "line 1: bad time"},
        BadCase{"TooManyDecimals", "finger 1.2345s", "line 1: bad finger period"},
        BadCase{"BeyondAWeek", "reader usb:a plug 700000000s", "line 1: bad time"},
        BadCase{"HugeNumber", "seed 99999999999999999999999", "line 1: bad seed"},
        BadCase{"NegativeSeed", "seed -1", "line 1: bad seed"},
        BadCase{"TwoPlugs", "reader usb:a plug 1s plug 2s", "line 1: plug at 2000 ms follows"},
        BadCase{"TimeGoesBack", "reader usb:a plug 2s unplug 1s", "line 1: unplug at 1000 ms"},
        BadCase{"UnplugAtZero", "reader usb:a unplug 0", "line 1: unplug at 0 ms"},
        BadCase{"JitterTooHigh", "jitter 50", "line 1: bad jitter percent"},
        BadCase{"ZeroWidth", "image 0 360 500", "line 1: image width and height"},
        BadCase{"TooWide", "image 4097 360 500", "line 1: bad image width"},
        BadCase{"NoResolution", "image 256 360", "line 1: missing image resolution"},
        BadCase{"NoFingers", "fingers 0", "line 1: bad finger count '0' (1..1024)"},
        BadCase{"TooManyFingers", "fingers 1025", "line 1: bad finger count '1025' (1..1024)"},
        BadCase{"FingersNotANumber", "fingers four", "line 1: bad finger count 'four'"},
        BadCase{"FingersMissing", "fingers", "line 1: missing finger count"},
        BadCase{"ZeroTurn", "\nturn 0", "line 2: bad turn length '0' (1..1000000)"},
        BadCase{"HugeTurn", "turn 99999999999999999999", "line 1: bad turn length"},
        BadCase{"UnknownQuality", "quality great", "line 1: bad quality 'great' (good, mixed"},
        BadCase{"ReaderNoFingers", "reader usb:a\nreader usb:b fingers 0",
                "line 2: bad finger count '0'"},
        BadCase{"ReaderTurnTooLong", "reader usb:a turn 1000001", "line 1: bad turn length"},
        BadCase{"ReaderQualityMissing", "reader usb:a quality", "line 1: missing quality"},
        BadCase{"FingersTwice", "fingers 2 3", "line 1: unexpected '3'"},
        BadCase{"UnknownCall", "fail close after 1 times 1", "line 1: unknown call"},
        BadCase{"FailWithoutTimes", "fail grab after 5", "line 1: missing 'times' or 'forever'"},
        BadCase{"FailWrongWord", "fail grab before 5 times 1", "line 1: expected 'fail CALL"},
        BadCase{"ZeroStatus", "fail grab after 1 times 1 status 0", "line 1: bad status"},
        BadCase{"StatusTooBig", "fail grab after 1 times 1 status 2147483648",
                "line 1: bad status"},
        BadCase{"TrailingWords", "instant on please", "line 1: unexpected 'please'"},
        BadCase{"NotOnOrOff", "instant yes", "line 1: bad instant"},
        BadCase{"LineTooLong", "# " + std::string(5000, 'c'), "line 1: line longer than"},
        BadCase{"TooManyReaders",
                [] {
                    std::string text;
                    for (int i = 0; i < 65; ++i) {
                        text += "reader usb:" + std::to_string(i) + "\n";
                    }
                    return text;
                }(),
                "line 65: more than 64 readers"},
        BadCase{"TooManyEvents",
                [] {
                    std::string text = "reader usb:a";
                    // Starting at 1 makes the odd steps plugs and the even ones unplugs: \"plug
                    // 1ms unplug 2ms\" up to \"plug 65ms\". Times rise and kinds alternate
                    // throughout, so the only thing to refuse is the 65th event, not the order.
                    for (int i = 1; i <= 65; ++i) {
                        text += (i % 2 ? " plug " : " unplug ") + std::to_string(i) + "ms";
                    }
                    return text;
                }(),
                "line 1: more than 64 plug events"},
        BadCase{"ControlBytesAreShownSafely", "\x01\x02\xff", "line 1: unknown keyword '\?\?\?'"}),
    [](const ::testing::TestParamInfo<BadCase> &info) { return std::string(info.param.name); });

TEST_F(Scenario, NullAndOversizedTextAreRefused) {
    EXPECT_EQ(bxsim_load_scenario(nullptr), -1);
    EXPECT_NE(scenarioError(), "");
    // 1048577 characters, one more than 1 MiB. The text is a single comment, so its content gives
    // no reason to refuse it; only its size does.
    const std::string huge((1u << 20) + 1, '#');
    EXPECT_EQ(bxsim_load_scenario(huge.c_str()), -1);
    EXPECT_NE(scenarioError().find("longer than"), std::string::npos);
    // A good load must also clear the error left by the refused ones, which the length of 0 on the
    // next line shows.
    EXPECT_EQ(bxsim_load_scenario("reader usb:ok"), 0);
    EXPECT_EQ(bxsim_scenario_error(nullptr, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// What a loaded scenario does

TEST_F(Scenario, FailuresAndImageFormatApply) {
    // The four image numbers are width, height and the two resolutions. When only one resolution
    // is given it serves for both, so \"64 32 250\" is expected below as 64, 32, 250, 250. The
    // reader's own image option takes precedence over the statement.
    ASSERT_EQ(bxsim_load_scenario("image 300 400 1000 700\n"
                                  "reader usb:big\n"
                                  "reader usb:small image 64 32 250\n"
                                  "fail open after 1 times 1 status -7\n"
                                  "instant on\n"),
              0);
    ASSERT_EQ(ABSInitialize(), 0);
    uint32_t big = 0;
    uint32_t small = 0;
    // The order of these opens matters, because the rule counts calls over all readers. \"after 1
    // times 1\" lets call 1 (usb:big) through, fails call 2 (usb:small) with -7, and lets call 3,
    // the same open again, through.
    ASSERT_EQ(ABSOpen("usb:big", &big), 0);
    EXPECT_EQ(ABSOpen("usb:small", &small), -7);
    ASSERT_EQ(ABSOpen("usb:small", &small), 0);
    bxtest::expectGrabbedFormat(big, {300, 400, 1000, 700});
    bxtest::expectGrabbedFormat(small, {64, 32, 250, 250});
}

// Image n of a reader shows impression n of its finger (n / turn) % fingers, rendered for the
// reader's format and quality. Each reader's fingers are its own: the simulator hands the
// synthesis finger index readerKey * 1024 + slot, readerKey being the reader's place in the
// scenario.
struct HandCase {
    const char *name;
    std::string text;  // readers usb:a and usb:b, in that order
    // What the text must come to for each reader once defaults, statements and the reader's own
    // options are combined. The test computes its expected images from these numbers, so they have
    // to be kept in step with the text by hand.
    struct Hand {
        uint32_t fingers, turn;
        bxfp::Quality quality;
    } a, b;
    friend void PrintTo(const HandCase &c, std::ostream *out) { *out << c.name; }
};

class ScenarioHands : public Scenario, public ::testing::WithParamInterface<HandCase> {};

TEST_P(ScenarioHands, ImageNShowsImpressionNOfFingerNOverTurnModFingers) {
    const HandCase &c = GetParam();
    // Must equal the seed in the text below, just as the format must equal its image line, where
    // the single 1000 stands for both resolutions. The expected pixels are made from these
    // constants and the grabbed ones from the text.
    constexpr uint64_t kSeed = 9;
    const bxfp::Format format{40, 30, 1000, 1000};
    // \"finger off\" stops scheduled fingers, so each image comes from one bxsim_place_finger call
    // and the loop's n stays equal to the reader's own image number.
    const std::string text = "seed 9\nimage 40 30 1000\nfinger off\n" + c.text;
    ASSERT_EQ(bxsim_load_scenario(text.c_str()), 0) << scenarioError();
    ASSERT_EQ(ABSInitialize(), 0);
    struct Case {
        const char *device;
        uint32_t readerKey;
        HandCase::Hand hand;
    };
    // The key follows the order of the reader lines in the text, not the order of opening, so
    // usb:a has to be named first in each case.
    for (const Case &reader : {Case{"usb:a", 0, c.a}, Case{"usb:b", 1, c.b}}) {
        uint32_t connection = 0;
        ASSERT_EQ(ABSOpen(reader.device, &connection), 0);
        AbsOperation op{1, nullptr, nullptr, 0, 1};
        // Two full rounds of the hand and one image more, enough to see it start over. Two fingers
        // with a turn of 3 give 13 images. The loop stops at 30, which the default hand (41) and
        // the turn of 1000000 would exceed; for the default hand, 30 images still cover all four
        // fingers and return to the first two.
        const uint32_t images = 2 * reader.hand.fingers * reader.hand.turn + 1;
        // One finger per slot, made once: making a finger is the costly part of synthesis, and a
        // sanitized build on a busy machine would otherwise spend minutes here.
        std::map<uint32_t, std::unique_ptr<bxfp::Finger>> fingers;
        for (uint32_t n = 0; n < std::min(images, 30u); ++n) {
            SCOPED_TRACE(::testing::Message() << reader.device << " image " << n);
            // With a turn of 3 and two fingers, images 0 to 2 show slot 0, 3 to 5 slot 1, and
            // image 7 slot 0 again, as 7 / 3 = 2 and 2 % 2 = 0.
            const uint32_t slot = (n / reader.hand.turn) % reader.hand.fingers;
            std::unique_ptr<bxfp::Finger> &finger = fingers[slot];
            if (!finger) {
                // Slots stay below 1024, the largest hand a scenario accepts, so the index ranges
                // of two readers cannot meet: usb:a starts at 0, usb:b at 1024.
                finger = std::make_unique<bxfp::Finger>(kSeed, reader.readerKey * 1024 + slot,
                                                        format, reader.hand.quality);
            }
            std::vector<unsigned char> expected(static_cast<size_t>(format.width) * format.height);
            // The impression is numbered by the reader's image count, not by how often this finger
            // was shown, so a finger that comes round again gives new pixels.
            finger->impression(n, expected.data());
            // Has to come before the grab: ABSGrab blocks this thread, and with scheduled fingers
            // off nothing else would place one.
            ASSERT_EQ(bxsim_place_finger(reader.device), 1);
            AbsImage *image = nullptr;
            ASSERT_EQ(ABSGrab(connection, &op, 3, &image, 8), 0);
            ASSERT_EQ(image->width, format.width);
            const unsigned char *pixels = absImagePixels(image);
            EXPECT_EQ(std::vector<unsigned char>(pixels, pixels + expected.size()), expected);
            ABSFree(image);
        }
        ABSClose(connection);
    }
}

// The first case fixes the defaults: four fingers, a turn of 5, mixed quality. Statements hold for
// every reader, even those named before them, so the library cannot settle a reader's hand while
// reading its line. Options on the reader line win over statements, as usb:b shows with {2, 4,
// Good} beside usb:a's {3, 2, Poor}.
INSTANTIATE_TEST_SUITE_P(
    Simulator, ScenarioHands,
    ::testing::Values(HandCase{"Defaults",
                               "reader usb:a\nreader usb:b\n",
                               {4, 5, bxfp::Quality::Mixed},
                               {4, 5, bxfp::Quality::Mixed}},
                      HandCase{"StatementsForEveryReader",
                               "fingers 2\nturn 3\nquality poor\nreader usb:a\nreader usb:b\n",
                               {2, 3, bxfp::Quality::Poor},
                               {2, 3, bxfp::Quality::Poor}},
                      HandCase{"StatementsAfterTheReadersStillApply",
                               "reader usb:a\nreader usb:b\nfingers 3\nturn 2\n",
                               {3, 2, bxfp::Quality::Mixed},
                               {3, 2, bxfp::Quality::Mixed}},
                      HandCase{"ReaderOptionsWin",
                               "fingers 3\nturn 2\nquality poor\nreader usb:a\n"
                               "reader usb:b fingers 2 turn 4 quality good\n",
                               {3, 2, bxfp::Quality::Poor},
                               {2, 4, bxfp::Quality::Good}},
                      HandCase{
                          "OneFingerEveryImageANewImpression",
                          "fingers 1\nturn 1\nreader usb:a\nreader usb:b fingers 1 turn 1000000\n",
                          {1, 1, bxfp::Quality::Mixed},
                          {1, 1000000, bxfp::Quality::Mixed}}),
    [](const ::testing::TestParamInfo<HandCase> &info) { return std::string(info.param.name); });

TEST_F(Scenario, OneFingerStillGivesADifferentImpressionEachTime) {
    ASSERT_EQ(bxsim_load_scenario("fingers 1\nimage 64 64 500\nfinger off\nreader usb:one\n"), 0);
    ASSERT_EQ(ABSInitialize(), 0);
    uint32_t connection = 0;
    ASSERT_EQ(ABSOpen("usb:one", &connection), 0);
    AbsOperation op{1, nullptr, nullptr, 0, 1};
    std::vector<std::vector<unsigned char>> seen;
    for (int n = 0; n < 3; ++n) {
        bxsim_place_finger("usb:one");
        AbsImage *image = nullptr;
        ASSERT_EQ(ABSGrab(connection, &op, 3, &image, 8), 0);
        std::vector<unsigned char> pixels(absImagePixels(image), absImagePixels(image) + 64 * 64);
        // Compared with all earlier images, not just the last, so two impressions taking turns
        // would be caught. With one finger, only the impression number can make the difference.
        for (const auto &earlier : seen) {
            EXPECT_NE(pixels, earlier) << "image " << n;
        }
        seen.push_back(std::move(pixels));
        ABSFree(image);
    }
}

TEST_F(Scenario, ScheduledFingersEndGrabsAndOffMeansNone) {
    ASSERT_EQ(bxsim_load_scenario("finger 5ms\nreader usb:tap\nreader usb:idle finger off\n"), 0);
    ASSERT_EQ(ABSInitialize(), 0);
    uint32_t tap = 0;
    uint32_t idle = 0;
    ASSERT_EQ(ABSOpen("usb:tap", &tap), 0);
    ASSERT_EQ(ABSOpen("usb:idle", &idle), 0);
    AbsOperation op{1, nullptr, nullptr, 0, 1};
    // No finger is placed by hand here: every grab can end only through the 5 ms schedule, and
    // doing it three times shows that the schedule repeats.
    for (int i = 0; i < 3; ++i) {
        AbsImage *image = nullptr;
        ASSERT_EQ(ABSGrab(tap, &op, 3, &image, 8), 0);
        ABSFree(image);
    }
    // On a thread of its own, because this grab is meant to block: usb:idle turned off the
    // schedule that the finger statement set for every reader.
    auto waiting = std::async(std::launch::async, [&] {
        AbsImage *image = nullptr;
        return ABSGrab(idle, &op, 3, &image, 8);
    });
    // Without this wait the cancel could run before the other thread had reached ABSGrab, find
    // nothing to cancel, and leave the grab waiting for good.
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:idle", 1, kWaitMs), 0);
    ABSCancelOperation(idle, 1);
    EXPECT_EQ(waiting.get(), BXSIM_STATUS_CANCELLED);
}

TEST_F(Scenario, ReadersComeAndGoOnTheirOwn) {
    // The timer's schedule is what is tested, so time is its input: only the listing and the
    // ABSOpen right after ABSInitialize have to come before it, and they get a second (scaled
    // for the build) where they need microseconds. Everything later waits on events.
    const long second = 1000L * bxtest::slowdown();
    // With a slowdown of 1, usb:late is plugged at 1 s, usb:blink unplugged at 2 s and plugged
    // again at 3 s. A slowdown of 5 gives 5, 10 and 15 s. The three are spaced evenly so that
    // every step below has the same room.
    const std::string text = "reader usb:stay\nreader usb:blink unplug " +
                             std::to_string(2 * second) + "ms plug " + std::to_string(3 * second) +
                             "ms\nreader usb:late plug " + std::to_string(second) +
                             "ms\nfinger off\n";
    ASSERT_EQ(bxsim_load_scenario(text.c_str()), 0);
    ASSERT_EQ(ABSInitialize(), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"usb:stay", "usb:blink"}));
    uint32_t connection = 0;
    // Must be done before the unplug, since this connection has to belong to the first plugging of
    // usb:blink for the DETACHED results below.
    ASSERT_EQ(ABSOpen("usb:blink", &connection), 0);
    ASSERT_EQ(bxsim_wait_readers("usb:late", 1, kWaitMs), 0);
    // A grab on the reader ends when it is unplugged.
    AbsOperation op{1, nullptr, nullptr, 0, 1};
    AbsImage *image = nullptr;
    // With fingers off, only the unplug can end this grab. It passes as well if the thread is slow
    // and the unplug has already happened, because a connection to a detached reader gives the
    // same status.
    EXPECT_EQ(ABSGrab(connection, &op, 3, &image, 8), BXSIM_STATUS_DETACHED);
    ASSERT_EQ(bxsim_wait_readers("usb:blink", 1, kWaitMs), 0);                 // plugged again
    EXPECT_EQ(ABSGrab(connection, &op, 3, &image, 8), BXSIM_STATUS_DETACHED);  // old connection
    EXPECT_EQ(ABSClose(connection), 0);
    // A reader plugged again joins the end of the list: usb:blink was second at the start and now
    // comes after usb:late, which was plugged in between.
    EXPECT_EQ(listed(), (std::vector<std::string>{"usb:stay", "usb:late", "usb:blink"}));
}

TEST_F(Scenario, ResetStopsTheTimerBeforeItsEvents) {
    ASSERT_EQ(bxsim_load_scenario("reader usb:never plug 1h\n"), 0);
    ASSERT_EQ(ABSInitialize(), 0);
    EXPECT_EQ(bxsim_reader_count(nullptr), 0);
    bxsim_reset();  // joins the timer, which sleeps until the hour is up unless woken
    EXPECT_EQ(bxsim_reader_count(nullptr), 0);
    // Reset discards the scenario as well as its timer, so starting again must neither plug
    // usb:never nor schedule it.
    ASSERT_EQ(ABSInitialize(), 0);
    EXPECT_EQ(bxsim_reader_count(nullptr), 0);
}

TEST_F(Scenario, LoadingAgainReplacesTheRunningScenario) {
    ASSERT_EQ(bxsim_load_scenario("reader usb:first\nreader usb:late plug 1h\n"), 0);
    ASSERT_EQ(ABSInitialize(), 0);
    // Loaded while the library is still initialised from the first scenario and its timer is
    // waiting for usb:late. The new scenario starts only with the next ABSInitialize.
    ASSERT_EQ(bxsim_load_scenario("reader usb:second\n"), 0);
    bxsim_stats s{};
    bxsim_get_stats(&s);
    EXPECT_EQ(s.init_depth, 0);  // loading resets
    ASSERT_EQ(ABSInitialize(), 0);
    EXPECT_EQ(listed(), std::vector<std::string>{"usb:second"});
}

// ---------------------------------------------------------------------------------------------
// The scenario a fresh process gets from its environment

// Runs `program` with `args` and the BXSIM_ variables replaced by `settings`; returns its output
// (stdout and stderr), followed by "exit N" if it did not exit 0.
std::string runProcess(const char *program, std::vector<std::string> args,
                       const std::vector<std::string> &settings) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Dropping the inherited BXSIM_ variables keeps settings from the developer's shell or the
        // build machine out of the child, so each test sees only what it passes in.
        if (entry.rfind("BXSIM_", 0) != 0) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), settings.begin(), settings.end());
    // These pointers lead into the strings of env, which must not change from here until the
    // spawn. They are gathered in a second loop because growing env could move its strings and
    // leave earlier pointers dangling.
    std::vector<char *> envp;
    for (std::string &entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams go into the one pipe, so a test that compares the whole output also notices
    // unexpected lines on stderr.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // posix_spawn takes arrays of non-const char pointers, hence this copy, and args passed by
    // value. The path also serves as the child's argv[0].
    std::string path = program;
    std::vector<char *> argv{path.data()};
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the loop below: as long as it is open,
    // read never reports the end of the pipe and would block forever.
    close(fds[1]);
    std::string output;
    char buffer[4096];
    // Drained before waitpid, not after: a child that writes more than the pipe holds would block
    // until someone reads, and the two processes would wait for each other.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Checked only here so that both pipe ends are closed on this path too. The loop above ended
    // at once, as no child held the write end.
    if (spawned != 0) {
        return "spawn failed";
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The number appended is the raw wait status, so on Linux an exit code of 1 shows as \"exit
    // 256\". The tests look only for the word \"exit\", or compare with output that has none.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        output += "exit " + std::to_string(status);
    }
    return output;
}

// Runs the probe without arguments: it initialises, lists the devices and prints any scenario
// error.
std::string runProbe(const std::vector<std::string> &settings) {
    return runProcess(BXSIM_SCENARIO_PROBE, {}, settings);
}

TEST(ScenarioEnvironment, DefaultIsTwoReaders) {
    EXPECT_EQ(runProbe({}), "device usb:0001:0002:sim-0\ndevice usb:0001:0003:sim-1\n");
}

TEST(ScenarioEnvironment, NoneMeansNoReader) {
    // The text names a reader on purpose: \"none\" has to win over it. The empty result also rules
    // out a warning on stderr.
    EXPECT_EQ(runProbe({"BXSIM_SCENARIO=none", "BXSIM_SCENARIO_TEXT=reader usb:x"}), "");
}

TEST(ScenarioEnvironment, TextComesFromTheVariable) {
    EXPECT_EQ(runProbe({"BXSIM_SCENARIO_TEXT=reader usb:t1\nreader usb:t2"}),
              "device usb:t1\ndevice usb:t2\n");
}

TEST(ScenarioEnvironment, FileIsRead) {
    // A folder of its own: several builds' suites may run on one machine at once.
    std::string folder = ::testing::TempDir() + "bxsim-scenario.XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so from here on folder holds the real
    // name and the paths built from it must come later.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string good = folder + "/good.txt";
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before the child reads it.
    std::ofstream(good) << "# from a file\nreader usb:file\n";
    EXPECT_EQ(runProbe({"BXSIM_SCENARIO=" + good}), "device usb:file\n");
    std::remove(good.c_str());
    rmdir(folder.c_str());
}

// A scenario from the environment that names no reader plugs none, and a host would see
// nothing at all: the simulator says so on stderr, naming where the scenario came from. Readers,
// or BXSIM_SCENARIO=none, keep it quiet (the cases above see only their devices).
struct NoReaderCase {
    const char *name;
    std::string variable;  // BXSIM_SCENARIO_TEXT, or BXSIM_SCENARIO for a file holding the text
    std::string text;      // {images} stands for a folder of one image
    std::string origin;    // as the warning names it; {file} for the file's path
    friend void PrintTo(const NoReaderCase &c, std::ostream *out) { *out << c.name; }
};

class ScenarioWithoutReader : public ::testing::TestWithParam<NoReaderCase> {};

TEST_P(ScenarioWithoutReader, WarnsThatNoReaderWillBePlugged) {
    const NoReaderCase &c = GetParam();
    std::string folder = ::testing::TempDir() + "bxsim-noreader.XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string images = folder + "/images";
    ASSERT_EQ(mkdir(images.c_str(), 0700), 0);
    // A complete binary PGM of one pixel: one by one, maximum 255, then the single byte 0x80.
    // Binary mode keeps that byte and the newlines as written.
    std::ofstream(images + "/a.pgm", std::ios::binary) << "P5\n1 1\n255\n\x80";
    std::string text = c.text, origin = c.origin;
    if (const size_t at = text.find("{images}"); at != std::string::npos) {
        // 8 is the length of \"{images}\". The real folder can be filled in only now, because its
        // name was not known when the cases were built.
        text.replace(at, 8, images);
    }
    const std::string file = folder + "/scenario.txt";
    std::ofstream(file) << text;
    if (origin == "{file}") {
        origin = file;
    }
    const std::string output =
        runProbe({c.variable + "=" + (c.variable == "BXSIM_SCENARIO" ? file : text)});
    // The warning must be the very first output. The prefix stops at the semicolon, so the advice
    // after it can be reworded without touching this test.
    EXPECT_EQ(output.rfind("bxsim: " + origin +
                               ": the scenario names no reader, so none will be "
                               "plugged (add a `reader DEVICE` line;",
                           0),
              0u)
        << output;
    EXPECT_EQ(output.find("device"), std::string::npos) << output;
    EXPECT_EQ(output.find("exit"), std::string::npos) << output;  // a warning, not a refusal
    // rmdir removes only empty folders, so the files go first and the inner folder before the
    // outer one.
    std::remove((images + "/a.pgm").c_str());
    rmdir(images.c_str());
    std::remove(file.c_str());
    rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Simulator, ScenarioWithoutReader,
                         ::testing::Values(NoReaderCase{"ImagesAndNoReaderLine",
                                                        "BXSIM_SCENARIO_TEXT", "images {images}\n",
                                                        "BXSIM_SCENARIO_TEXT"},
                                           NoReaderCase{"OnlySettings", "BXSIM_SCENARIO_TEXT",
                                                        "seed 3\nfinger 2s\nfail open after 1 "
                                                        "times 1\n",
                                                        "BXSIM_SCENARIO_TEXT"},
                                           NoReaderCase{"FileOfComments", "BXSIM_SCENARIO",
                                                        "# nothing here yet\n", "{file}"}),
                         [](const ::testing::TestParamInfo<NoReaderCase> &info) {
                             return std::string(info.param.name);
                         });

// A scenario named at load that cannot be read or parsed makes ABSInitialize fail (a script
// notices the typo), says why on stderr, and a good scenario loaded afterwards works.
struct RefusedStart {
    const char *name;
    std::vector<std::string> settings;
    // Held without the prefix because it is matched twice: after \"bxsim: \" as the library's own
    // line, and after \"error \" as the probe prints it from bxsim_scenario_error.
    std::string reported;  // on stderr, after "bxsim: "
    friend void PrintTo(const RefusedStart &c, std::ostream *out) { *out << c.name; }
};

class ScenarioRefusedAtLoad : public ::testing::TestWithParam<RefusedStart> {};

TEST_P(ScenarioRefusedAtLoad, InitializeFailsNamingTheFaultUntilAGoodScenario) {
    const RefusedStart &c = GetParam();
    const std::string refused = runProbe(c.settings);
    EXPECT_NE(refused.find("bxsim: " + c.reported), std::string::npos) << refused;
    // The probe prints these two lines one after the other on stdout, so finding them joined shows
    // that the message was still available after the failed ABSInitialize, not just written at
    // load.
    EXPECT_NE(refused.find("initialize failed\nerror " + c.reported), std::string::npos) << refused;
    EXPECT_EQ(refused.find("device"), std::string::npos) << refused;
    EXPECT_NE(refused.find("exit"), std::string::npos) << refused;

    // Same environment, so the first ABSInitialize fails again; the probe then loads \"reader
    // usb:recovered\" and goes on. No \"exit\" in the output means that it ended with 0.
    const std::string recovered = runProcess(BXSIM_SCENARIO_PROBE, {"recover"}, c.settings);
    EXPECT_NE(recovered.find("initialize failed\n"), std::string::npos) << recovered;
    EXPECT_NE(recovered.find("device usb:recovered\n"), std::string::npos) << recovered;
    EXPECT_EQ(recovered.find("exit"), std::string::npos) << recovered;
}

// BXSIM_BAD_SCENARIO_FILE has to be defined as a string literal, since it is joined to its
// neighbours at compile time. A file's fault is reported under its path, a variable's under
// BXSIM_SCENARIO_TEXT.
INSTANTIATE_TEST_SUITE_P(
    Simulator, ScenarioRefusedAtLoad,
    ::testing::Values(
        RefusedStart{"MissingFile",
                     {"BXSIM_SCENARIO=/nonexistent/scenario"},
                     "cannot read scenario file /nonexistent/scenario: No such file or directory"},
        RefusedStart{"FolderForAFile",
                     {"BXSIM_SCENARIO=/"},
                     "cannot read scenario file /: not a regular file (a folder)"},
        RefusedStart{"UnknownWord",
                     {"BXSIM_SCENARIO_TEXT=reader usb:1 fingr 2s"},
                     "BXSIM_SCENARIO_TEXT: line 1: unknown reader option 'fingr'"},
        RefusedStart{"BadNumber",
                     {"BXSIM_SCENARIO_TEXT=reader usb:a\nfingers 0\n"},
                     "BXSIM_SCENARIO_TEXT: line 2: bad finger count '0' (1..1024)"},
        RefusedStart{"BadDurationInAFile",
                     {"BXSIM_SCENARIO=" BXSIM_BAD_SCENARIO_FILE},
                     BXSIM_BAD_SCENARIO_FILE ": line 3: bad finger period 'sometimes'"}),
    [](const ::testing::TestParamInfo<RefusedStart> &info) {
        return std::string(info.param.name);
    });

// BXSIM_VERBOSE makes every injected failure visible on stderr, one line each, naming the call,
// the reader and the rule; without it (or with 0) nothing is logged.
struct VerboseCase {
    const char *name;
    std::string verbose;  // BXSIM_VERBOSE, or empty to leave it unset
    std::string scenario;
    std::vector<std::string> logged;  // the lines of output that start "bxsim: injected", in order
    friend void PrintTo(const VerboseCase &c, std::ostream *out) { *out << c.name; }
};

class ScenarioVerbose : public ::testing::TestWithParam<VerboseCase> {};

TEST_P(ScenarioVerbose, LogsEachInjectedFailure) {
    const VerboseCase &c = GetParam();
    // Instant mode lets the probe's grabs return without a finger. Its line goes first, and the
    // expected messages carry no line numbers, so it does not disturb them.
    std::vector<std::string> settings{"BXSIM_SCENARIO_TEXT=instant on\n" + c.scenario};
    if (!c.verbose.empty()) {
        settings.push_back("BXSIM_VERBOSE=" + c.verbose);
    }
    // With \"open\" the probe opens every listed device and grabs once from each that opened,
    // which gives the open and grab rules calls to hit.
    const std::string output = runProcess(BXSIM_SCENARIO_PROBE, {"open"}, settings);
    std::vector<std::string> logged;
    size_t from = 0;
    // Takes only lines that end in a newline; the \"exit\" note that runProcess may append has
    // none and is passed over, so cases in which the probe fails are judged by their log alone.
    for (size_t end; (end = output.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = output.substr(from, end - from);
        if (line.rfind("bxsim: injected", 0) == 0) {
            logged.push_back(line);
        }
    }
    EXPECT_EQ(logged, c.logged) << output;
}

// In the first case open call 1 (usb:v) fails, so usb:v is never grabbed; usb:w opens on call 2
// and its grab is therefore grab call 1. In the second, three readers share a name and only the
// second grab fails. A rule without a status fails with -1, and the log spells that out. The last
// two cases inject failures as well but expect no line.
INSTANTIATE_TEST_SUITE_P(
    Simulator, ScenarioVerbose,
    ::testing::Values(VerboseCase{"OpenAndGrabNameTheirReader",
                                  "1",
                                  "reader usb:v\nfail open after 0 times 1 status -7\n"
                                  "fail grab after 0 forever\nreader usb:w\n",
                                  {"bxsim: injected failure: open call 1 on 'usb:v' fails with -7 "
                                   "(fail open after 0 times 1 status -7)",
                                   "bxsim: injected failure: grab call 1 on 'usb:w' fails with -1 "
                                   "(fail grab after 0 forever status -1)"}},
                      VerboseCase{
                          "OnlyTheCallsTheRuleHits",
                          "yes",
                          "reader usb:v\nreader usb:v\nreader usb:v\n"
                          "fail grab after 1 times 1 status -1001\n",
                          {"bxsim: injected failure: grab call 2 on 'usb:v' fails with -1001 "
                           "(fail grab after 1 times 1 status -1001)"}},
                      VerboseCase{"InitializeAndEnumerateNameNoReader",
                                  "1",
                                  "reader usb:v\nfail enumerate after 0 times 1 status -5\n",
                                  {"bxsim: injected failure: enumerate call 1 fails with -5 "
                                   "(fail enumerate after 0 times 1 status -5)"}},
                      VerboseCase{"InitializeFails",
                                  "1",
                                  "fail initialize after 0 times 1\n",
                                  {"bxsim: injected failure: initialize call 1 fails with -1 "
                                   "(fail initialize after 0 times 1 status -1)"}},
                      VerboseCase{"Unset", "", "reader usb:v\nfail open after 0 forever\n", {}},
                      VerboseCase{"Zero", "0", "reader usb:v\nfail open after 0 forever\n", {}}),
    [](const ::testing::TestParamInfo<VerboseCase> &info) { return std::string(info.param.name); });

TEST(ScenarioEnvironment, UnloadingJoinsTheTimerAndFreesEverything) {
    // Run under LeakSanitizer too: a leak or a crash at dlclose shows in the output.
    EXPECT_EQ(runProcess(BXSIM_UNLOAD_PROBE, {BXSIM_LIBRARY}, {"BXSIM_SCENARIO=none"}),
              "unloaded\n");
}

}  // namespace
