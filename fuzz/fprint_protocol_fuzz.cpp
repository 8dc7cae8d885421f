// libFuzzer target: the libfprint library's side of its helper's protocol. Each input is the byte
// stream a helper might send, cut into reads of sizes the input itself chooses (as a socket may
// deliver it). Whatever it holds, the decoder must never write outside what it asks for, never
// allocate beyond its bounds, and hand out only messages that keep them; a broken rule aborts,
// so libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fprint/wire/protocol.h"
#include "fprint/wire/records.h"

namespace {

namespace wire = bxfprint::wire;

void require(bool holds, const char *rule) {
    if (!holds) {
        std::fprintf(stderr, "broken rule: %s\n", rule);
        std::abort();
    }
}

void check(const wire::Message &message) {
    switch (message.type) {
        case wire::kImage: {
            const AbsImage *image = message.image;
            require(image != nullptr, "an image message holds an image");
            require(image->width >= wire::kMinImageSide && image->height >= wire::kMinImageSide,
                    "image sides at least the minimum");
            require(image->width <= wire::kMaxImageSide && image->height <= wire::kMaxImageSide,
                    "image sides at most the maximum");
            require(uint64_t{image->width} * image->height <= wire::kMaxImagePixels,
                    "image no larger than any sensor gives");
            require(image->horizontalResolution > 0 && image->verticalResolution > 0,
                    "image resolution set");
            break;
        }
        case wire::kDevices:
            require(message.devices.size() <= wire::kMaxDevices, "device list bounded");
            for (const auto &device : message.devices) {
                require(!device.empty() && device.size() <= wire::kMaxDeviceString,
                        "device string fits an item");
                require(device.find('\0') == std::string::npos, "device string has no NUL");
            }
            break;
        case wire::kGrabEnd:
            require(message.status != 0, "a grab without image ends in a failure");
            break;
        case wire::kHello:
        case wire::kStatus:
        case wire::kProgress:
        case wire::kPong:
            break;
        default:
            require(false, "only known messages are handed out");
    }
    require(message.type == wire::kImage || message.image == nullptr, "only images hold pixels");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the read sizes: 0 whole spans at once, else at most that many bytes.
    const size_t step = data[0];
    ++data;
    --size;
    wire::Decoder decoder;
    size_t at = 0;
    while (at < size) {
        size_t room = 0;
        unsigned char *into = decoder.span(&room);
        require(into != nullptr && room > 0, "a good stream always asks for bytes");
        size_t take = room < size - at ? room : size - at;
        if (step != 0 && take > step) {
            take = step;
        }
        std::memcpy(into, data + at, take);
        at += take;
        const wire::Decoder::Outcome outcome = decoder.commit(take);
        if (outcome == wire::Decoder::Outcome::kMessage) {
            wire::Message message = decoder.take();
            check(message);
            if (message.image != nullptr) {
                require(bxfprint::releaseRecord(message.image), "an image is a record");
            }
        } else if (outcome != wire::Decoder::Outcome::kMore) {
            require(decoder.why() != nullptr && *decoder.why() != '\0',
                    "a failure names its cause");
            size_t after = 0;
            require(decoder.span(&after) == nullptr && after == 0, "a broken stream takes nothing");
            break;
        }
    }
    return 0;
}
