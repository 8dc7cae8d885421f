// The library's decoder of its helper's byte stream, rule by rule: a frame whose sizes break a
// rule is refused at the very bytes that break it, before the decoder asks for (and so allocates)
// anything behind them, and the refusal names the rule; a frame at each limit is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fprint/wire/protocol.h"
#include "fprint/wire/records.h"

namespace bxtest {
namespace {

namespace wire = bxfprint::wire;
using Outcome = wire::Decoder::Outcome;

void put(std::vector<unsigned char> &out, uint32_t word) {
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &word, 4);
}

std::vector<unsigned char> header(uint32_t type, uint32_t length) {
    std::vector<unsigned char> out;
    put(out, type);
    put(out, 1);
    put(out, length);
    return out;
}

// An image frame's header and its image header: `length` as the frame claims.
std::vector<unsigned char> imageStart(uint32_t width, uint32_t height, uint32_t length,
                                      uint32_t resolution = 500) {
    std::vector<unsigned char> out = header(wire::kImage, length);
    for (uint32_t word : {width, height, 0u, resolution, resolution}) {
        put(out, word);
    }
    return out;
}

std::vector<unsigned char> imageStart(uint32_t width, uint32_t height) {
    return imageStart(width, height, ABS_IMAGE_HEADER_SIZE + width * height);
}

// A device list frame: its count, then each string with its length (or `lengths`, when given).
std::vector<unsigned char> deviceList(uint32_t count, const std::vector<std::string> &strings,
                                      const std::vector<uint32_t> &lengths = {},
                                      size_t trailing = 0) {
    std::vector<unsigned char> body;
    put(body, count);
    for (size_t i = 0; i < strings.size(); ++i) {
        put(body, i < lengths.size() ? lengths[i] : static_cast<uint32_t>(strings[i].size()));
        body.insert(body.end(), strings[i].begin(), strings[i].end());
    }
    body.resize(body.size() + trailing, 'x');
    std::vector<unsigned char> out = header(wire::kDevices, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Fed {
    Outcome outcome = Outcome::kMore;
    size_t taken = 0;  // bytes the decoder asked for and got before its outcome
    std::string why;
};

// Feeds `bytes` as the decoder asks for them until it has an outcome other than kMore.
Fed feed(wire::Decoder &decoder, const std::vector<unsigned char> &bytes) {
    Fed fed;
    while (fed.taken < bytes.size()) {
        size_t room = 0;
        unsigned char *into = decoder.span(&room);
        if (into == nullptr || room == 0) {
            break;
        }
        const size_t n = std::min(room, bytes.size() - fed.taken);
        std::memcpy(into, bytes.data() + fed.taken, n);
        fed.taken += n;
        fed.outcome = decoder.commit(n);
        if (fed.outcome != Outcome::kMore) {
            break;
        }
    }
    fed.why = decoder.why();
    if (fed.outcome == Outcome::kMessage) {
        wire::Message message = decoder.take();
        if (message.image != nullptr) {
            bxfprint::releaseRecord(message.image);
        }
    }
    return fed;
}

struct Refused {
    const char *name;
    std::vector<unsigned char> frame;
    size_t refusedAt;  // the byte count at which the rule is broken: nothing after it is asked for
    const char *why;
};

std::ostream &operator<<(std::ostream &out, const Refused &r) {
    return out << r.name;
}

class DecoderRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(DecoderRefuses, AtTheBytesThatBreakTheRule) {
    const Refused &r = GetParam();
    wire::Decoder decoder;
    // Everything the frame claims, so that a decoder that took the frame would ask for more.
    std::vector<unsigned char> bytes = r.frame;
    bytes.resize(bytes.size() + 64 * 1024, 0);
    const Fed fed = feed(decoder, bytes);
    EXPECT_EQ(fed.outcome, Outcome::kMalformed) << "not refused (kNoMemory: it tried to allocate)";
    EXPECT_EQ(fed.taken, r.refusedAt) << "refused at another byte than the one breaking the rule";
    EXPECT_EQ(fed.why, r.why);
    size_t room = 1;
    EXPECT_EQ(decoder.span(&room), nullptr) << "a refused stream asks for more";
    EXPECT_EQ(room, 0u);
}

constexpr size_t kHeader = sizeof(wire::Header);
constexpr size_t kImageStart = kHeader + ABS_IMAGE_HEADER_SIZE;
const std::string kName = "fprint:virtual_image#1";

INSTANTIATE_TEST_SUITE_P(
    Rules, DecoderRefuses,
    ::testing::Values(
        // The frame header alone decides these: no body is asked for.
        Refused{"UnknownType", header(999, 0), kHeader, "unknown message"},
        Refused{"FixedSizeMessageTooLong", header(wire::kHello, 5), kHeader,
                "message of the wrong size"},
        Refused{"DeviceListShorterThanItsCount", header(wire::kDevices, 3), kHeader,
                "device list out of bounds"},
        Refused{"DeviceListLongerThanAnyList", header(wire::kDevices, wire::kMaxSmallPayload + 1),
                kHeader, "device list out of bounds"},
        Refused{"ImageFrameShorterThanItsHeader", header(wire::kImage, ABS_IMAGE_HEADER_SIZE - 1),
                kHeader, "image frame out of bounds"},
        Refused{"ImageFrameLargerThanAnySensor",
                header(wire::kImage, ABS_IMAGE_HEADER_SIZE + wire::kMaxImagePixels + 1), kHeader,
                "image frame out of bounds"},
        // The image header decides these: no pixels are asked for.
        Refused{"ImageSideBelowTheMinimum", imageStart(wire::kMinImageSide - 1, 64), kImageStart,
                "image side out of range"},
        Refused{"ImageSideAboveTheMaximum",
                imageStart(16, wire::kMaxImageSide + 1, ABS_IMAGE_HEADER_SIZE + 16 * 16),
                kImageStart, "image side out of range"},
        Refused{"ImageSidesWithTooManyPixels",
                imageStart(2049, 2049, ABS_IMAGE_HEADER_SIZE + wire::kMaxImagePixels), kImageStart,
                "image larger than any sensor gives"},
        Refused{"ImageLengthNotItsSides", imageStart(64, 64, ABS_IMAGE_HEADER_SIZE + 64 * 64 - 1),
                kImageStart, "image length does not match its sides"},
        Refused{"ImageWithoutResolution", imageStart(64, 64, ABS_IMAGE_HEADER_SIZE + 64 * 64, 0),
                kImageStart, "image resolution out of range"},
        // A device list's body (at most a few KiB) decides these, before any string is made.
        Refused{"MoreDevicesThanAnyList", deviceList(wire::kMaxDevices + 1, {}), kHeader + 4,
                "too many devices"},
        Refused{"EmptyDeviceString", deviceList(1, {""}), kHeader + 8,
                "device string out of bounds"},
        Refused{"DeviceStringLongerThanAnItem",
                deviceList(1, {std::string(wire::kMaxDeviceString + 1, 'a')}),
                kHeader + 8 + wire::kMaxDeviceString + 1, "device string out of bounds"},
        Refused{"DeviceStringBeyondTheFrame", deviceList(1, {kName}, {200}),
                kHeader + 8 + kName.size(), "device string out of bounds"},
        Refused{"DeviceListCutShort", deviceList(2, {kName}), kHeader + 8 + kName.size(),
                "device list cut short"},
        Refused{"DeviceStringWithANul", deviceList(1, {std::string("fprint:a\0b", 10)}),
                kHeader + 18, "device string holds a NUL"},
        Refused{"BytesAfterTheDeviceList", deviceList(1, {kName}, {}, 3),
                kHeader + 8 + kName.size() + 3, "bytes after the device list"}),
    [](const ::testing::TestParamInfo<Refused> &info) { return std::string(info.param.name); });

// Each limit itself is taken: the rules refuse what lies beyond them, not what reaches them.
TEST(DecoderTakes, FramesAtEachLimit) {
    struct Taken {
        const char *name;
        std::vector<unsigned char> frame;
    };
    std::vector<Taken> cases{
        {"smallest image", imageStart(wire::kMinImageSide, wire::kMinImageSide)},
        {"largest side", imageStart(wire::kMinImageSide, wire::kMaxImageSide)},
        {"most pixels", imageStart(2048, 2048)},
        {"longest device string", deviceList(1, {std::string(wire::kMaxDeviceString, 'a')})},
        {"most devices",
         deviceList(wire::kMaxDevices, std::vector<std::string>(wire::kMaxDevices, kName))},
    };
    for (Taken &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.frame[0] == wire::kImage) {
            uint32_t length = 0;
            std::memcpy(&length, c.frame.data() + 8, 4);
            c.frame.resize(kHeader + length, 7);
        }
        wire::Decoder decoder;
        const Fed fed = feed(decoder, c.frame);
        EXPECT_EQ(fed.outcome, Outcome::kMessage) << fed.why;
        EXPECT_EQ(fed.taken, c.frame.size());
    }
}

}  // namespace
}  // namespace bxtest
