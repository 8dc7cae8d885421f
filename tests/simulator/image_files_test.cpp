// Readers that show image files: folders (`images PATH`) and replayed sessions (`replay DIR`),
// through the reader-library calls, pixel for pixel; and the files and sessions refused at load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"
#include "support/bounds.h"
#include "support/captured_stderr.h"
#include "support/child_process.h"
#include "support/grey_files.h"

namespace {

using bxtest::pattern;
using bxtest::TempDir;
using bxtest::writeBytes;
using bxtest::writePng;

// Passed to each simulator wait below. Those waits are asserted to return 0, so a wait that does
// not succeed fails the test at that call.
const uint32_t kWaitMs = bxtest::hangBoundMs();

// A copy of what one grab returned, usable after the library's image has been freed. When the grab
// fails, the sizes stay 0 and the pixels empty, so only `status` has a meaning.
struct Shown {
    int32_t status = 0;
    uint32_t width = 0, height = 0, dpiX = 0, dpiY = 0;
    std::vector<unsigned char> pixels;
};

std::string scenarioError() {
    char text[2048] = {};
    bxsim_scenario_error(text, sizeof text);
    return text;
}

class ImageFiles : public ::testing::Test {
  protected:
    void SetUp() override { bxsim_reset(); }
    void TearDown() override {
        // 0 means that `start` never opened anything. A test that reopens must store the new
        // handle here, because this is the only handle closed, and it is closed before the library
        // is terminated.
        if (connection_ != 0) {
            ABSClose(connection_);
        }
        // The comma operator refreshes `stats_` before each look at `init_depth`, so every
        // successful ABSInitialize is matched by one ABSTerminate. With a depth of 0 the body does
        // not run at all.
        while (bxsim_get_stats(&stats_), stats_.init_depth > 0) {
            ABSTerminate();
        }
        bxsim_reset();
    }

    // The scenario must already be loaded. The function returns void because the ASSERT macros
    // leave it with a plain `return`; they end this helper, not the test that called it.
    void start(const std::string &device) {
        ASSERT_EQ(ABS_STATUS_OK, ABSInitialize());
        // The second argument is the number of readers of this name to wait for: 1 here, 0 where a
        // test waits for an unplug. Waiting first keeps ABSOpen from running ahead of the reader's
        // appearance.
        ASSERT_EQ(0, bxsim_wait_readers(device.c_str(), 1, kWaitMs));
        ASSERT_EQ(ABS_STATUS_OK, ABSOpen(device.c_str(), &connection_));
    }

    // One grab; the finger is placed first unless the reader's images come on their own.
    Shown grab(const std::string &device, bool place = true) {
        if (place) {
            bxsim_place_finger(device.c_str());
        }
        // The first field is the operation's number, the one ABSCancelOperation takes. Counting up
        // from 1 gives each grab of a test its own, well apart from the 99 used by the grab that
        // is cancelled.
        AbsOperation operation{++number_, nullptr, nullptr, 0, 0};
        AbsImage *image = nullptr;
        Shown shown;
        shown.status = ABSGrab(connection_, &operation, ABS_PURPOSE_ENROLL, &image, 0);
        if (shown.status == ABS_STATUS_OK && image != nullptr) {
            shown.width = image->width;
            shown.height = image->height;
            shown.dpiX = image->horizontalResolution;
            shown.dpiY = image->verticalResolution;
            // The pixels follow the header in the same allocation, one byte each with no padding
            // between rows: a 5 x 4 image has 20 bytes from this address.
            const auto *pixels =
                reinterpret_cast<const unsigned char *>(image) + ABS_IMAGE_HEADER_SIZE;
            // The copy must come before ABSFree, since `pixels` points into the image. Widening
            // `width` first makes the multiplication run in size_t rather than in 32 bits.
            shown.pixels.assign(pixels, pixels + static_cast<size_t>(image->width) * image->height);
            ABSFree(image);
        }
        return shown;
    }

    // A grab that is to end on its own (its reader leaving): one still running after the
    // patience is cancelled, and its status (cancelled) tells that it did not end.
    int32_t grabOrCancel() {
        const uint32_t number = ++number_;
        auto grabbed = std::async(std::launch::async, [this, number] {
            AbsOperation operation{number, nullptr, nullptr, 0, 0};
            AbsImage *image = nullptr;
            const int32_t status = ABSGrab(connection_, &operation, ABS_PURPOSE_ENROLL, &image, 0);
            ABSFree(image);
            return status;
        });
        if (grabbed.wait_for(bxtest::hangBound()) != std::future_status::ready) {
            ABSCancelOperation(connection_, number);
        }
        return grabbed.get();
    }

    uint32_t connection_ = 0;
    uint32_t number_ = 0;
    bxsim_stats stats_{};
};

TEST_F(ImageFiles, AFolderShowsItsFilesInNameOrderCyclingEachAtItsOwnSize) {
    TempDir dir;
    const auto a = pattern(5, 4, 1), b = pattern(3, 2, 2), c = pattern(1, 1, 3);
    writeBytes(dir / "a.pgm", bxtest::pgm(5, 4, a));
    // 39370 is in pixels per metre, the unit of a PNG's pHYs chunk: 39370 x 0.0254 = 999.998,
    // which is expected back as 1000. It takes precedence over the scenario's 400 x 300.
    writePng(dir / "b.png", 3, 2, b, PNG_COLOR_TYPE_GRAY, 8, 39370);  // 1000 dpi
    // The upper-case extension must count as an image too. Without a resolution of its own, this
    // file takes the scenario's 400 x 300.
    writePng(dir / "c.PNG", 1, 1, c);
    // A PGM has no resolution field, so it is given in a header comment. The two axes differ so
    // that swapping them would show.
    writeBytes(dir / "d.pgm", bxtest::pgm(2, 2, pattern(2, 2, 4), "resolution 250x125 dpi"));
    // Neither this file nor the next may be opened: their contents are no images and would have
    // the whole folder refused. One is passed over for its extension, the other for its leading
    // dot.
    writeBytes(dir / "notes.txt", "not an image");
    writeBytes(dir / ".partial.png", "half written");
    ASSERT_EQ(
        0, bxsim_load_scenario(("dpi 400 300\nreader dev finger off images " + dir.path()).c_str()))
        << scenarioError();
    start("dev");
    struct Expected {
        const std::vector<unsigned char> *pixels;
        uint32_t width, height, dpiX, dpiY;
    };
    const auto d = pattern(2, 2, 4);
    const Expected order[] = {
        {&a, 5, 4, 400, 300}, {&b, 3, 2, 1000, 1000}, {&c, 1, 1, 400, 300}, {&d, 2, 2, 250, 125}};
    // Nine grabs over four files make two full rounds and one more step: grab 8 must show `a`
    // again, because 8 % 4 is 0.
    for (int i = 0; i < 9; ++i) {
        const Expected &e = order[i % 4];
        Shown shown = grab("dev");
        ASSERT_EQ(ABS_STATUS_OK, shown.status) << i;
        EXPECT_EQ(e.width, shown.width) << i;
        EXPECT_EQ(e.height, shown.height) << i;
        EXPECT_EQ(e.dpiX, shown.dpiX) << i;
        EXPECT_EQ(e.dpiY, shown.dpiY) << i;
        EXPECT_EQ(*e.pixels, shown.pixels) << i;
    }
}

TEST_F(ImageFiles, TheScenariosFolderServesEveryReaderThatNamesNone) {
    TempDir dir;
    const auto only = pattern(7, 3, 9);
    writePng(dir / "only.png", 7, 3, only);
    ASSERT_EQ(0, bxsim_load_scenario(
                     ("images " + dir.path() + "\nimage 8 8 700\nreader dev finger off").c_str()))
        << scenarioError();
    start("dev");
    Shown shown = grab("dev");
    ASSERT_EQ(ABS_STATUS_OK, shown.status);
    EXPECT_EQ(only, shown.pixels);
    EXPECT_EQ(700u, shown.dpiX);  // no pHYs, no `dpi`: the format's resolution
}

// One way to spoil a folder. `name` also becomes the end of the test's name, so it must be unique
// and hold only letters and digits.
struct BadFile {
    const char *name;
    std::function<void(const TempDir &)> make;
    // Matched as a substring, so it may stop early: "b.png: PNG: " leaves the decoder's own
    // wording open.
    const char *reason;  // found in the error, after the file's path
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadFile.
// Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BadFile &c, std::ostream *out) {
    *out << c.name;
}

class BadImageFolder : public ImageFiles, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadImageFolder, IsRefusedAtLoadNamingTheFileAndTheReason) {
    TempDir dir;
    // One good file, first in name order, shows that a single bad file is enough to refuse the
    // folder.
    writePng(dir / "a-good.png", 4, 4, pattern(4, 4, 1));
    GetParam().make(dir);
    const std::string text = "seed 3\nreader dev images " + dir.path();
    EXPECT_EQ(-1, bxsim_load_scenario(text.c_str()));
    const std::string error = scenarioError();
    EXPECT_EQ(0u, error.find("line 2: ")) << error;
    EXPECT_NE(std::string::npos, error.find(GetParam().reason)) << error;
    EXPECT_EQ(0, bxsim_reader_count(nullptr)) << "nothing starts";
}

// Goes through a file because `writePng` writes only to disk. The temporary file must be removed
// before the scenario loads, or the folder scan would find it as one more image.
std::string validPng(const TempDir &dir, uint32_t width, uint32_t height) {
    writePng(dir / "tmp.png", width, height, pattern(width, height, 5));
    std::string bytes = bxtest::readBytes(dir / "tmp.png");
    std::remove((dir / "tmp.png").c_str());
    return bytes;
}

// A valid 1 x 1 PNG whose header (with its checksum) claims `width` x `height`.
std::string claimedSize(const TempDir &dir, uint32_t width, uint32_t height) {
    std::string bytes = validPng(dir, 1, 1);
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<char>(width >> (24 - 8 * i));
        bytes[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(bytes.data() + 12), 17);
    for (int i = 0; i < 4; ++i) {
        bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadImageFolder,
    ::testing::Values(
        BadFile{"ColourPng",
                [](const TempDir &d) {
                    writePng(d / "b.png", 2, 2, pattern(2, 2, 1, 3), PNG_COLOR_TYPE_RGB);
                },
                "b.png: colour PNG of 8 bits per sample (only 8-bit grey is shown)"},
        BadFile{"SixteenBitPng",
                [](const TempDir &d) {
                    writePng(d / "b.png", 2, 2, pattern(4, 2, 1), PNG_COLOR_TYPE_GRAY, 16);
                },
                "b.png: grey PNG of 16 bits per sample"},
        BadFile{"FourBitGreyPng",
                [](const TempDir &d) {
                    writePng(d / "b.png", 2, 2, pattern(2, 2, 1), PNG_COLOR_TYPE_GRAY, 4);
                },
                "b.png: grey PNG of 4 bits per sample"},
        BadFile{"TruncatedPng",
                [](const TempDir &d) {
                    const std::string bytes = validPng(d, 64, 64);
                    writeBytes(d / "b.png", bytes.substr(0, bytes.size() / 2));
                },
                "b.png: PNG: "},
        BadFile{"CorruptPng",
                [](const TempDir &d) {
                    std::string bytes = validPng(d, 16, 16);
                    bytes[bytes.size() / 2] ^= 0x55;
                    writeBytes(d / "b.png", bytes);
                },
                "b.png: PNG: "},
        BadFile{"PngTooLarge", [](const TempDir &d) { writePng(d / "b.png", 4097, 1, {}); },
                "b.png: 4097 x 1 pixels is larger than 4096 x 4096"},
        // Beyond libpng's own limits, which would answer "Invalid IHDR data".
        BadFile{"PngClaimingAHundredThousandSquare",
                [](const TempDir &d) { writeBytes(d / "b.png", claimedSize(d, 100000, 100000)); },
                "b.png: 100000 x 100000 pixels is larger than 4096 x 4096"},
        BadFile{"PgmTooLarge", [](const TempDir &d) { writeBytes(d / "b.pgm", "P5 1 5000 255\n"); },
                "b.pgm: 1 x 5000 pixels is larger than 4096 x 4096"},
        BadFile{"PgmOf16Bits",
                [](const TempDir &d) {
                    writeBytes(d / "b.pgm", bxtest::pgm(2, 1, pattern(4, 1, 1), "", 65535));
                },
                "b.pgm: PGM with maximum value 65535"},
        BadFile{"TruncatedPgm",
                [](const TempDir &d) { writeBytes(d / "b.pgm", "P5 4 4 255\nabc"); },
                "b.pgm: PGM ends early (truncated): 3 of 16 pixel bytes"},
        BadFile{"AsciiPgm", [](const TempDir &d) { writeBytes(d / "b.pgm", "P2 1 1 255\n7\n"); },
                "b.pgm: P2 file"},
        BadFile{"NotAnImage", [](const TempDir &d) { writeBytes(d / "b.png", "hello"); },
                "b.png: neither PNG nor PGM"},
        BadFile{"EmptyFile", [](const TempDir &d) { writeBytes(d / "b.png", ""); },
                "b.png: empty file"},
        BadFile{"AFolderNamedLikeAnImage",
                [](const TempDir &d) { std::filesystem::create_directory(d / "b.png"); },
                "b.png: not a regular file"}),
    [](const testing::TestParamInfo<BadFile> &info) { return std::string(info.param.name); });

// The first load names an existing folder with no images and is refused although no reader uses
// it; the second names a folder that does not exist. The error text must be that of the latest
// load.
TEST_F(ImageFiles, AMissingOrEmptyFolderIsRefused) {
    TempDir dir;
    EXPECT_EQ(-1, bxsim_load_scenario(("images " + dir.path()).c_str()));
    EXPECT_NE(std::string::npos, scenarioError().find("holds no .png or .pgm file"))
        << scenarioError();
    EXPECT_EQ(-1, bxsim_load_scenario(("reader x images " + dir.path() + "/none").c_str()));
    EXPECT_NE(std::string::npos, scenarioError().find("cannot read image folder " + dir.path() +
                                                      "/none: No such file or directory"))
        << scenarioError();
}

// --- replayed sessions ----------------------------------------------------------------------

const char *const kHeader = R"({"session":"bxhost record","version":1})";

// The two resolutions differ so that a mix-up of the axes shows. `reader` and `file` go in without
// JSON escaping, so they must hold no quotes or backslashes, and a line must fit in 511
// characters.
std::string imageLine(double time, const char *reader, const char *file, uint32_t w, uint32_t h) {
    char line[512];
    std::snprintf(line, sizeof line,
                  R"({"time":%.3f,"event":"image","reader":"%s","width":%u,"height":%u,)"
                  R"("horizontalDpi":508,"verticalDpi":254,"file":"%s"})",
                  time, reader, w, h, file);
    return line;
}

// A session of one reader: plugged, two images 0.2 s and 0.4 s after its capture started, and
// (when `unplugAt` > 0) unplugged.
std::vector<std::string> sessionLines(double unplugAt = 0) {
    std::vector<std::string> lines = {
        kHeader,
        R"({"time":0.000,"event":"plugged","reader":"Upek1","device":"usb:replayed 1"})",
        R"({"time":0.010,"event":"capture-started","reader":"Upek1","result":0})",
        R"({"time":0.200,"event":"finger-down","reader":"Upek1"})",
        imageLine(0.210, "Upek1", "Upek1-0001.png", 6, 5),
        R"({"time":0.220,"event":"finger-up","reader":"Upek1"})",
        imageLine(0.410, "Upek1", "Upek1-0002.png", 4, 3),
    };
    // Comes after both images and before the end line, so `unplugAt` must lie between 0.410 and
    // 3.000 to keep the times in order.
    if (unplugAt > 0) {
        char line[128];
        std::snprintf(
            line, sizeof line,
            R"({"time":%.3f,"event":"unplugged","reader":"Upek1","device":"usb:replayed 1"})",
            unplugAt);
        lines.push_back(line);
    }
    // The count leaves out the header and is taken before the end line is added: 7 lines give 6
    // events, and with the unplug 8 lines give 7.
    lines.push_back(R"({"time":3.000,"event":"end","events":)" + std::to_string(lines.size() - 1) +
                    "}");
    return lines;
}

// The sizes must match those in `sessionLines`, because the loader compares them. The first file's
// 20000 pixels per metre are 508 dpi on both axes while its line says 254 vertically, so a test
// can tell which one was used.
void writeSession(const TempDir &dir, const std::vector<std::string> &lines) {
    writePng(dir / "Upek1-0001.png", 6, 5, pattern(6, 5, 11), PNG_COLOR_TYPE_GRAY, 8, 20000);
    writePng(dir / "Upek1-0002.png", 4, 3, pattern(4, 3, 12));
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    writeBytes(dir / "session.jsonl", text);
}

// Held (`hold`), a reader stays where its recording ended, showing nothing more.
TEST_F(ImageFiles, AFastReplayShowsEachRecordedImageOnceAndThenNothing) {
    TempDir dir;
    writeSession(dir, sessionLines());
    ASSERT_EQ(0, bxsim_load_scenario(("replay " + dir.path() + " fast hold").c_str()))
        << scenarioError();
    start("usb:replayed 1");
    Shown first = grab("usb:replayed 1", false);
    ASSERT_EQ(ABS_STATUS_OK, first.status);
    EXPECT_EQ(pattern(6, 5, 11), first.pixels);
    // The line's resolution, not the file's pHYs (508 dpi), is what the reader reported.
    EXPECT_EQ(508u, first.dpiX);
    EXPECT_EQ(254u, first.dpiY);
    Shown second = grab("usb:replayed 1", false);
    ASSERT_EQ(ABS_STATUS_OK, second.status);
    EXPECT_EQ(pattern(4, 3, 12), second.pixels);
    // No third image: the grab waits until it is cancelled.
    AbsOperation operation{99, nullptr, nullptr, 0, 0};
    auto third = std::async(std::launch::async, [&] {
        AbsImage *image = nullptr;
        return ABSGrab(connection_, &operation, ABS_PURPOSE_ENROLL, &image, 0);
    });
    ASSERT_EQ(0, bxsim_wait_grab_waiting("usb:replayed 1", 3, kWaitMs));
    ASSERT_EQ(ABS_STATUS_OK, ABSCancelOperation(connection_, 99));
    EXPECT_EQ(BXSIM_STATUS_CANCELLED, third.get());
}

TEST_F(ImageFiles, ATimedReplayNeverShowsAnImageBeforeItsMoment) {
    TempDir dir;
    writeSession(dir, sessionLines());
    ASSERT_EQ(0, bxsim_load_scenario(("replay " + dir.path()).c_str())) << scenarioError();
    start("usb:replayed 1");
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(ABS_STATUS_OK, grab("usb:replayed 1", false).status);
    const auto firstAt = std::chrono::steady_clock::now();
    ASSERT_EQ(ABS_STATUS_OK, grab("usb:replayed 1", false).status);
    const auto secondAt = std::chrono::steady_clock::now();
    // Recorded 0.2 s and 0.4 s after the capture started; a slow machine only comes later.
    EXPECT_GE(firstAt - before, std::chrono::milliseconds(200));
    // Measured from `before`, not from `firstAt`: each moment is an offset from the start of
    // capture, not a gap after the previous image.
    EXPECT_GE(secondAt - before, std::chrono::milliseconds(400));
}

// The host stopped and started capturing again (its connection closed, a new one opened): the
// recorded moments count from the new start.
TEST_F(ImageFiles, ATimedReplayCountsItsMomentsFromEachStartOfCapture) {
    TempDir dir;
    writeSession(dir, sessionLines());
    ASSERT_EQ(0, bxsim_load_scenario(("replay " + dir.path()).c_str())) << scenarioError();
    start("usb:replayed 1");
    ASSERT_EQ(ABS_STATUS_OK, grab("usb:replayed 1", false).status);
    ASSERT_EQ(ABS_STATUS_OK, ABSClose(connection_));
    // The new handle replaces the closed one in `connection_`, so TearDown closes the right one.
    // The library stays initialized throughout.
    ASSERT_EQ(ABS_STATUS_OK, ABSOpen("usb:replayed 1", &connection_));
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_EQ(ABS_STATUS_OK, grab("usb:replayed 1", false).status);
    // The replay goes on with the second image, recorded 0.4 s after the start. Counted from the
    // first start, it would be due about 0.2 s after the first image, too soon for this bound.
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, std::chrono::milliseconds(400));
}

// The unplug is recorded 2.6 s in, 2.2 s after the last image: it is replayed once both images
// have been taken, however long the host takes for them.
TEST_F(ImageFiles, AReplayedUnplugComesOnceTheImagesRecordedBeforeItAreTaken) {
    TempDir dir;
    writeSession(dir, sessionLines(2.6));
    ASSERT_EQ(0, bxsim_load_scenario(("replay " + dir.path() + " fast").c_str()))
        << scenarioError();
    start("usb:replayed 1");
    EXPECT_EQ(ABS_STATUS_OK, grab("usb:replayed 1", false).status);
    EXPECT_EQ(ABS_STATUS_OK, grab("usb:replayed 1", false).status);
    // A count of 0 shows that the unplug has happened. The connection is still open, so the next
    // grab must report the detached reader instead of waiting for an image.
    EXPECT_EQ(0, bxsim_wait_readers("usb:replayed 1", 0, kWaitMs));
    EXPECT_EQ(BXSIM_STATUS_DETACHED, grab("usb:replayed 1", false).status);
}

// One way to spoil a good session. `spoil` may edit the lines, which the test then writes out, or
// change the image files already in the folder.
struct BadSession {
    const char *name;
    std::function<void(std::vector<std::string> &lines, const TempDir &dir)> spoil;
    const char *fault;  // after "session.jsonl: "
    // Needed because `spoil` sees whole lines and the test adds a newline to each, so a missing
    // last newline cannot be expressed there.
    bool noFinalNewline = false;
};

void PrintTo(const BadSession &c, std::ostream *out) {
    *out << c.name;
}

class BadReplay : public ImageFiles, public ::testing::WithParamInterface<BadSession> {};

TEST_P(BadReplay, IsRefusedAtLoadWithTheFileLineAndReason) {
    TempDir dir;
    std::vector<std::string> lines = sessionLines(2.6);
    writeSession(dir, lines);
    GetParam().spoil(lines, dir);
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    if (GetParam().noFinalNewline) {
        text.pop_back();
    }
    writeBytes(dir / "session.jsonl", text);
    EXPECT_EQ(-1, bxsim_load_scenario(("reader other\nreplay " + dir.path()).c_str()));
    const std::string expected =
        "line 2: " + dir.path() + "/session.jsonl: " + std::string(GetParam().fault);
    EXPECT_EQ(0u, scenarioError().find(expected)) << scenarioError() << "\nnot\n" << expected;
    EXPECT_EQ(0, bxsim_reader_count(nullptr)) << "nothing starts";
    std::remove((dir.path() + "-outside.png").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadReplay,
    ::testing::Values(
        BadSession{"NoEndLine", [](auto &l, auto &) { l.pop_back(); },
                   "line 9: truncated: no end line"},
        BadSession{"LastLineCut", [](auto &, auto &) {},
                   "line 9: truncated: the last line has no end", true},
        BadSession{"LineDoesNotParse", [](auto &l, auto &) { l[3] = R"({"time":0.2,"event")"; },
                   "line 4: does not parse as JSON"},
        BadSession{"MissingImage",
                   [](auto &, const TempDir &d) { std::remove((d / "Upek1-0002.png").c_str()); },
                   "line 7: image Upek1-0002.png: No such file or directory"},
        BadSession{"CorruptImage",
                   [](auto &, const TempDir &d) {
                       writeBytes(d / "Upek1-0001.png", "\x89PNG\r\n\x1a\nrest");
                   },
                   "line 5: image Upek1-0001.png: PNG: "},
        BadSession{
            "TimeGoesBackwards",
            [](auto &l, auto &) { l[5] = R"({"time":0.1,"event":"finger-up","reader":"Upek1"})"; },
            "line 6: time goes backwards"},
        BadSession{"SizeDoesNotMatchThePng",
                   [](auto &l, auto &) { l[4] = imageLine(0.21, "Upek1", "Upek1-0001.png", 6, 6); },
                   "line 5: image Upek1-0001.png is 6 x 5 pixels, the line says 6 x 6"},
        BadSession{
            "ImageOutsideTheFolder",
            [](auto &l, auto &) { l[4] = imageLine(0.21, "Upek1", "../Upek1-0001.png", 6, 5); },
            "line 5: image file '../Upek1-0001.png' is not a plain name"},
        // By where it resolves, not by its name: a plain name that links out of the folder.
        BadSession{"ImageLinkedFromOutsideTheFolder",
                   [](auto &, const TempDir &d) {
                       const std::string outside = d.path() + "-outside.png";
                       writePng(outside, 6, 5, pattern(6, 5, 11));
                       std::remove((d / "Upek1-0001.png").c_str());
                       ASSERT_EQ(0, symlink(outside.c_str(), (d / "Upek1-0001.png").c_str()));
                   },
                   "line 5: image Upek1-0001.png: resolves to /"},
        BadSession{"ReaderNeverPlugged",
                   [](auto &l, auto &) {
                       l[2] =
                           R"({"time":0.01,"event":"capture-started","reader":"Upek2","result":0})";
                   },
                   "line 3: capture-started of reader Upek2, which is not plugged"},
        BadSession{"ImageBeforeCaptureStarted",
                   [](auto &l, auto &) {
                       l[2] = R"({"time":0.01,"event":"finger-down","reader":"Upek1"})";
                   },
                   "line 5: image of reader usb:replayed 1 while it is not capturing"},
        // The recorded start failed: the images that follow came from no capture of the host's.
        BadSession{"ImageAfterAFailedCaptureStart",
                   [](auto &l, auto &) {
                       l[2] = R"({"time":0.01,"event":"capture-started","reader":"Upek1",)"
                              R"("result":-8})";
                   },
                   "line 5: image of reader usb:replayed 1 while it is not capturing"},
        BadSession{"EndCountsOtherEvents",
                   [](auto &l, auto &) { l.back() = R"({"time":3,"event":"end","events":5})"; },
                   "line 9: the end line counts 5 events, the file 7"},
        BadSession{"NotASession", [](auto &l, auto &) { l[0] = R"({"version":1})"; },
                   "line 1: not a session"},
        BadSession{"TimeIsText",
                   [](auto &l, auto &) {
                       l[3] = R"({"time":"0.2","event":"finger-down","reader":"Upek1"})";
                   },
                   "line 4: \"time\" is not a number"},
        BadSession{
            "UnknownEvent",
            [](auto &l, auto &) { l[3] = R"({"time":0.2,"event":"sneeze","reader":"Upek1"})"; },
            "line 4: unknown event 'sneeze'"},
        BadSession{"WidthIsNegative",
                   [](auto &l, auto &) {
                       l[4] =
                           R"({"time":0.21,"event":"image","reader":"Upek1","width":-6,"height":5,)"
                           R"("horizontalDpi":1,"verticalDpi":1,"file":"Upek1-0001.png"})";
                   },
                   "line 5: \"width\" is not a whole number"}),
    [](const testing::TestParamInfo<BadSession> &info) { return std::string(info.param.name); });

// The folder exists but is empty, so the error must name the session.jsonl expected inside it, not
// the folder.
TEST_F(ImageFiles, AFolderWithoutASessionIsRefused) {
    TempDir dir;
    EXPECT_EQ(-1, bxsim_load_scenario(("replay " + dir.path()).c_str()));
    EXPECT_NE(std::string::npos, scenarioError().find("cannot read session " + dir.path() +
                                                      "/session.jsonl: No such file or directory"))
        << scenarioError();
}

// --- files that are not regular files -------------------------------------------------------

// A FIFO (or a device) where a file is expected is refused at load, naming the file, and never
// opened so that it could block: the load runs in a process of its own (the library's load in
// dlopen, as in every host), whose end within the patience tells a refusal from a hang.
struct NotAFile {
    const char *name;
    // Makes the files in `dir`; returns the scenario text.
    std::function<std::string(const TempDir &dir)> make;
    const char *fault;  // in the scenario error, after "line N: "
};

void PrintTo(const NotAFile &c, std::ostream *out) {
    *out << c.name;
}

class NotARegularFile : public ::testing::TestWithParam<NotAFile> {};

TEST_P(NotARegularFile, IsRefusedAtLoadWithoutBlocking) {
    TempDir dir;
    const std::string text = GetParam().make(dir);
    bxtest::ChildProcess probe(BXSIM_SCENARIO_PROBE, {}, {{"BXSIM_SCENARIO_TEXT", text}});
    ASSERT_EQ(1, probe.finish()) << "-1 is a load that blocked\n" << probe.output();
    std::string fault = GetParam().fault;
    for (size_t at; (at = fault.find("DIR")) != std::string::npos;) {
        fault.replace(at, 3, dir.path());
    }
    EXPECT_NE(std::string::npos,
              probe.out().find("initialize failed\nerror BXSIM_SCENARIO_TEXT: line "))
        << probe.output();
    EXPECT_NE(std::string::npos, probe.out().find(fault)) << probe.output();
}

void fifo(const std::string &path) {
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600)) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Files, NotARegularFile,
    ::testing::Values(NotAFile{"FifoInAnImageFolder",
                               [](const TempDir &d) {
                                   writePng(d / "a.png", 2, 2, pattern(2, 2, 1));
                                   fifo(d / "b.png");
                                   return "images " + d.path() + "\nreader x";
                               },
                               "DIR/b.png: not a regular file (a FIFO)"},
                      NotAFile{"DeviceInAnImageFolder",
                               [](const TempDir &d) {
                                   writePng(d / "a.png", 2, 2, pattern(2, 2, 1));
                                   EXPECT_EQ(0, symlink("/dev/zero", (d / "b.png").c_str()));
                                   return "reader x images " + d.path();
                               },
                               "DIR/b.png: not a regular file (a character device)"},
                      NotAFile{
                          "FifoForTheSession",
                          [](const TempDir &d) {
                              writeSession(d, sessionLines());
                              std::remove((d / "session.jsonl").c_str());
                              fifo(d / "session.jsonl");
                              return "replay " + d.path();
                          },
                          "cannot read session DIR/session.jsonl: not a regular file (a FIFO)"},
                      // Refused by where it resolves, as the images are: the folder names the
                      // session, a link cannot bring in another.
                      NotAFile{"SessionLinkedFromOutsideItsFolder",
                               [](const TempDir &d) {
                                   writeSession(d, sessionLines());
                                   std::remove((d / "session.jsonl").c_str());
                                   EXPECT_EQ(0,
                                             symlink("/etc/passwd", (d / "session.jsonl").c_str()));
                                   return "replay " + d.path();
                               },
                               "cannot read session DIR/session.jsonl: resolves to /etc/passwd, "
                               "outside the session's folder"},
                      NotAFile{"FifoForASessionImage",
                               [](const TempDir &d) {
                                   writeSession(d, sessionLines());
                                   std::remove((d / "Upek1-0002.png").c_str());
                                   fifo(d / "Upek1-0002.png");
                                   return "replay " + d.path() + " fast";
                               },
                               "line 7: image Upek1-0002.png: not a regular file (a FIFO)"},
                      NotAFile{"LinkToAFifoForASessionImage",
                               [](const TempDir &d) {
                                   writeSession(d, sessionLines());
                                   fifo(d / "pipe");
                                   std::remove((d / "Upek1-0002.png").c_str());
                                   EXPECT_EQ(0, symlink("pipe", (d / "Upek1-0002.png").c_str()));
                                   return "replay " + d.path();
                               },
                               "line 7: image Upek1-0002.png: not a regular file (a FIFO)"}),
    [](const testing::TestParamInfo<NotAFile> &info) { return std::string(info.param.name); });

TEST(NotARegularFileAtLoad, AFifoForTheScenarioFileIsRefused) {
    TempDir dir;
    fifo(dir / "scenario");
    bxtest::ChildProcess probe(BXSIM_SCENARIO_PROBE, {}, {{"BXSIM_SCENARIO", dir / "scenario"}});
    ASSERT_EQ(1, probe.finish()) << "-1 is a load that blocked\n" << probe.output();
    EXPECT_NE(std::string::npos,
              probe.err().find("bxsim: cannot read scenario file " + dir / "scenario" +
                               ": not a regular file (a FIFO)"))
        << probe.output();
}

// A file swapped for a FIFO while the readers run: the grab that would show it fails at once
// (the image is not shown, said on stderr) instead of blocking its capture thread in open().
TEST_F(ImageFiles, AnImageSwappedForAFifoWhileRunningFailsItsGrabWithoutBlocking) {
    TempDir dir;
    writePng(dir / "a.png", 3, 2, pattern(3, 2, 1));
    writePng(dir / "b.png", 3, 2, pattern(3, 2, 2));
    ASSERT_EQ(0, bxsim_load_scenario(("reader dev finger off images " + dir.path()).c_str()))
        << scenarioError();
    start("dev");
    ASSERT_EQ(ABS_STATUS_OK, grab("dev").status);
    std::remove((dir / "b.png").c_str());
    fifo(dir / "b.png");
    auto second = std::async(std::launch::async, [&] { return grab("dev").status; });
    if (second.wait_for(bxtest::hangBound()) != std::future_status::ready) {
        // Unblocks the open so that the test can end, then says what happened.
        const int writer = ::open((dir / "b.png").c_str(), O_WRONLY | O_NONBLOCK);
        second.wait();
        if (writer >= 0) {
            ::close(writer);
        }
        FAIL() << "the grab blocked opening a FIFO";
    }
    EXPECT_EQ(BXSIM_STATUS_FAILED, second.get());
    writePng(dir / "c.png", 3, 2, pattern(3, 2, 3));
    std::remove((dir / "b.png").c_str());
    std::rename((dir / "c.png").c_str(), (dir / "b.png").c_str());
    EXPECT_EQ(ABS_STATUS_OK, grab("dev").status) << "the reader goes on";
}

// A session's image is read from where it resolved at load: swapped for a symbolic link out of
// the folder while the readers run, it is not shown (the grab fails, the replay goes on).
TEST_F(ImageFiles, AReplayedImageSwappedForALinkOutOfTheFolderIsNotShown) {
    TempDir dir;
    TempDir elsewhere;
    writeSession(dir, sessionLines());
    ASSERT_EQ(0, bxsim_load_scenario(("replay " + dir.path() + " fast hold").c_str()))
        << scenarioError();
    start("usb:replayed 1");
    writePng(elsewhere / "secret.png", 6, 5, pattern(6, 5, 99));
    std::remove((dir / "Upek1-0001.png").c_str());
    ASSERT_EQ(0, symlink((elsewhere / "secret.png").c_str(), (dir / "Upek1-0001.png").c_str()));
    EXPECT_EQ(BXSIM_STATUS_FAILED, grab("usb:replayed 1", false).status);
    Shown second = grab("usb:replayed 1", false);
    ASSERT_EQ(ABS_STATUS_OK, second.status);
    EXPECT_EQ(pattern(4, 3, 12), second.pixels);
}

// --- what a load decodes ------------------------------------------------------------------------

// 100,000 image lines that all name one small PNG of 4096 x 4096 (16 KiB, inside every limit): the
// file is decoded once, so the session loads in a moment instead of an hour, and is shown.
TEST_F(ImageFiles, ASessionNamingOneLargeImageOnEveryLineDecodesItOnce) {
    TempDir dir;
    writePng(dir / "big.png", 4096, 4096, std::vector<unsigned char>(4096u * 4096u, 7));
    std::string text = std::string(kHeader) + "\n" +
                       R"({"time":0,"event":"plugged","reader":"U","device":"usb:big"})"
                       "\n"
                       R"({"time":0,"event":"capture-started","reader":"U","result":0})"
                       "\n";
    const uint32_t kLines = 100000;
    for (uint32_t i = 0; i < kLines; ++i) {
        text += imageLine(1, "U", "big.png", 4096, 4096) + "\n";
    }
    text += R"({"time":2,"event":"end","events":)" + std::to_string(kLines + 2) + "}\n";
    writeBytes(dir / "session.jsonl", text);
    ASSERT_EQ(0, bxsim_load_scenario(("replay " + dir.path() + " fast").c_str()))
        << scenarioError();
    start("usb:big");
    Shown shown = grab("usb:big", false);
    ASSERT_EQ(ABS_STATUS_OK, shown.status);
    EXPECT_EQ(std::vector<unsigned char>(4096u * 4096u, 7), shown.pixels);
}

// Ctrl-C while the library loads a long scenario inside the host's dlopen: the load stops between
// files, the library refuses to start saying why, and the signal then reaches the host its own
// way (it is not lost, and the host ends as it would have): a host with a handler, and one that
// blocks the signal in every thread and takes it from sigwait once the load is over. The load is
// under way once the probe opens something in the folder (inotify tells); unstopped, it would
// decode 200 images of 4096 x 4096 first.
class LoadInterrupted : public ::testing::TestWithParam<const char *> {};

// Starts the probe in the given mode on a folder of `images` images of 4096 x 4096 and sends
// SIGINT once the load has begun, then hands the probe to `check`.
void interruptTheLoad(const char *mode, int images,
                      const std::function<void(bxtest::ChildProcess &)> &check) {
    TempDir dir;
    writePng(dir / "first.png", 4096, 4096, pattern(4096, 4096, 3));
    const std::string bytes = bxtest::readBytes(dir / "first.png");
    for (int i = 0; i < images; ++i) {
        writeBytes(dir / ("image-" + std::to_string(1000 + i) + ".png"), bytes);
    }
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
    bxtest::ChildProcess host(BXSIM_INTERRUPT_PROBE, {BXSIM_LIBRARY, mode},
                              {{"BXSIM_SCENARIO_TEXT", "images " + dir.path() + "\nreader x"}});
    pollfd opened{watch, POLLIN, 0};
    const int ready = poll(&opened, 1, static_cast<int>(bxtest::hangBoundMs()));
    close(watch);
    ASSERT_EQ(1, ready) << "the load never opened the folder\n" << host.output();
    host.signal(SIGINT);
    check(host);
}

TEST_P(LoadInterrupted, ACtrlCDuringTheLoadStopsItAndReachesTheHost) {
    interruptTheLoad(GetParam(), 200, [](bxtest::ChildProcess &host) {
        EXPECT_EQ(130, host.finish()) << host.output();
        EXPECT_NE(std::string::npos, host.out().find("host saw SIGINT\ninitialize -1\n"))
            << host.output();
        EXPECT_NE(std::string::npos, host.out().find(": loading stopped by SIGINT"))
            << host.output();
    });
}

INSTANTIATE_TEST_SUITE_P(Hosts, LoadInterrupted, ::testing::Values("handler", "sigwait-after"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A host whose thread already waits in sigwait while the library loads (as bxhost's does): the
// kernel hands a process's SIGINT to any thread that has it open, so either the loading thread
// takes it (the load stops, as above, and the host gets it when the library sends it again) or
// the host's own thread does, at once (the library never learns of it, and its load runs to its
// end). Either way the host has its Ctrl-C while the load is still under way, and ends by it.
// Forty images: the load still lasts seconds, and one that runs to its end costs a fifth.
TEST(LoadInterruptedHost, AHostSigwaitingDuringTheLoadGetsItsCtrlCBeforeTheLoadEnds) {
    interruptTheLoad("sigwait", 40, [](bxtest::ChildProcess &host) {
        EXPECT_EQ(130, host.finish()) << host.output();
        const std::string out = host.out();
        if (out.find("initialize -1\n") != std::string::npos) {
            EXPECT_NE(std::string::npos, out.find("host saw SIGINT\n")) << host.output();
            EXPECT_NE(std::string::npos, out.find(": loading stopped by SIGINT")) << host.output();
        } else {
            EXPECT_NE(std::string::npos,
                      out.find("host saw SIGINT\nhost took it while the library loaded\n"
                               "initialize 0\nerror \n"))
                << host.output();
        }
    });
}

// --- a replay that has run out ----------------------------------------------------------------

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A session ended by its count or time holds no unplug: replayed, a reader still plugged where
// the recording ended leaves there once a grab asks for more than it recorded (the plug-in
// reports the unplug, and a host's capture ends by its own rules), and the replay says once that
// it ran out. A reader nobody asks stays, as it stayed for the recorder. Two readers, so "once"
// means once.
TEST_F(ImageFiles, AReplayThatRunsOutSaysSoOnceAndItsReadersLeaveWhenAskedForMore) {
    TempDir dir;
    std::vector<std::string> lines = sessionLines();
    lines.insert(lines.begin() + 2,
                 R"({"time":0.001,"event":"plugged","reader":"Upek2","device":"usb:replayed 2"})");
    lines.pop_back();
    lines.push_back(R"({"time":0.500,"event":"end","events":)" + std::to_string(lines.size() - 1) +
                    "}");
    writeSession(dir, lines);
    bxtest::CapturedStderr captured;
    ASSERT_EQ(0, bxsim_load_scenario(("replay " + dir.path() + " fast").c_str()))
        << scenarioError();
    start("usb:replayed 1");
    EXPECT_EQ(ABS_STATUS_OK, grab("usb:replayed 1", false).status);
    EXPECT_EQ(ABS_STATUS_OK, grab("usb:replayed 1", false).status);
    EXPECT_EQ(BXSIM_STATUS_DETACHED, grabOrCancel())
        << "asked for a third image, the reader leaves";
    EXPECT_EQ(1, bxsim_reader_count("usb:replayed 2")) << "asked for nothing, it stays";
    ASSERT_EQ(ABS_STATUS_OK, ABSClose(connection_));
    ASSERT_EQ(ABS_STATUS_OK, ABSOpen("usb:replayed 2", &connection_));
    EXPECT_EQ(BXSIM_STATUS_DETACHED, grabOrCancel());
    EXPECT_EQ(0, bxsim_reader_count(nullptr));
    const std::string said = captured.text();
    EXPECT_EQ(1u, count(said, "bxsim: replay " + dir.path() + " has run out: ")) << said;
    EXPECT_NE(std::string::npos, said.find("its readers leave when asked for more")) << said;
}

TEST_F(ImageFiles, AHeldReplayThatRunsOutSaysSoOnceAndItsReadersStay) {
    TempDir dir;
    writeSession(dir, sessionLines());
    bxtest::CapturedStderr captured;
    ASSERT_EQ(0, bxsim_load_scenario(("replay " + dir.path() + " hold fast").c_str()))
        << scenarioError();
    start("usb:replayed 1");
    EXPECT_EQ(ABS_STATUS_OK, grab("usb:replayed 1", false).status);
    EXPECT_EQ(ABS_STATUS_OK, grab("usb:replayed 1", false).status);
    for (uint32_t n = 90; n < 92; ++n) {
        AbsOperation operation{n, nullptr, nullptr, 0, 0};
        auto waiting = std::async(std::launch::async, [&] {
            AbsImage *image = nullptr;
            return ABSGrab(connection_, &operation, ABS_PURPOSE_ENROLL, &image, 0);
        });
        ASSERT_EQ(0, bxsim_wait_grab_waiting("usb:replayed 1", n - 90 + 3, kWaitMs));
        ASSERT_EQ(ABS_STATUS_OK, ABSCancelOperation(connection_, n));
        EXPECT_EQ(BXSIM_STATUS_CANCELLED, waiting.get());
    }
    EXPECT_EQ(1, bxsim_reader_count("usb:replayed 1")) << "held";
    const std::string said = captured.text();
    EXPECT_EQ(1u, count(said, "bxsim: replay " + dir.path() + " has run out: its readers stay"))
        << said;
}

TEST_F(ImageFiles, ReplayOptionsAreFastAndHoldOnceEach) {
    TempDir dir;
    writeSession(dir, sessionLines());
    for (const char *bad : {" slow", " fast fast", " hold hold", " hold fast later"}) {
        EXPECT_EQ(-1, bxsim_load_scenario(("replay " + dir.path() + bad).c_str())) << bad;
        EXPECT_NE(std::string::npos, scenarioError().find("(replay DIR [fast] [hold])"))
            << scenarioError();
    }
}

}  // namespace
