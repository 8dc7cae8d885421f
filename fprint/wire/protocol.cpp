// Runs in both processes (libbsapi.so and its helper).
// The helper's byte stream taken apart under bounds: a frame at a time, each size checked before
// anything is allocated for it.
#include "fprint/wire/protocol.h"

#include <cstring>
#include <new>

#include "fprint/wire/records.h"

namespace bxfprint::wire {
namespace {

// Copies the bytes instead of casting the pointer, because a word in a device list can sit at any
// offset: after one 5-byte string the next length starts at 4 + 4 + 5 = 13. The value stays in
// host byte order.
uint32_t word(const unsigned char *at) {
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The exact payload length of a fixed-size reply; -1 for the variable ones.
int64_t fixedLength(uint32_t type) {
    // The -1 covers the device list and the image as well as types nobody knows, so begin() has to
    // pick out the first two before it reads -1 as unknown.
    switch (type) {
        case kHello:
        case kProgress:
        case kGrabEnd:
            return 4;
        case kStatus:
            return 8;
        case kPong:
            return 0;
        default:
            return -1;
    }
}

}  // namespace

// Two records can be pending here: one whose pixels are still arriving, and one completed but
// never taken. They are never the same record, since commit() clears image_ when it hands the
// pointer to message_.
Decoder::~Decoder() {
    if (image_ != nullptr) {
        releaseRecord(image_);
    }
    if (message_.image != nullptr) {
        releaseRecord(message_.image);
    }
}

// The answer holds only until the next commit(), which moves have_ and may change the stage or
// resize body_, so it must be asked for again each time.
unsigned char *Decoder::span(size_t *room) {
    switch (stage_) {
        case Stage::kHeader:
            *room = sizeof header_ - have_;
            return reinterpret_cast<unsigned char *>(&header_) + have_;
        case Stage::kBody:
            *room = body_.size() - have_;
            return body_.data() + have_;
        case Stage::kImageHeader:
            *room = sizeof imageHeader_ - have_;
            return reinterpret_cast<unsigned char *>(&imageHeader_) + have_;
        case Stage::kPixels:
            *room = size_t{image_->width} * image_->height - have_;
            return reinterpret_cast<unsigned char *>(image_) + ABS_IMAGE_HEADER_SIZE + have_;
        case Stage::kBroken:
            break;
    }
    *room = 0;
    return nullptr;
}

// A half-filled image stays in image_ for the destructor to release. Only the pointer to the
// reason is kept, so callers pass string literals.
Decoder::Outcome Decoder::fail(const char *why) {
    stage_ = Stage::kBroken;
    why_ = why;
    return Outcome::kMalformed;
}

// Frames may arrive in pieces of any size. If a 12-byte header comes as 5 bytes and then 7, the
// first call leaves have_ at 5 and returns kMore; the second finds room for 7, fills the stage and
// goes on to begin().
Decoder::Outcome Decoder::commit(size_t bytes) {
    size_t room = 0;
    if (span(&room) == nullptr || bytes > room) {
        return fail("more bytes committed than asked for");
    }
    have_ += bytes;
    if (bytes < room) {
        return Outcome::kMore;
    }
    // Each stage counts from zero, so this comes before the switch moves to the next one.
    have_ = 0;
    switch (stage_) {
        case Stage::kHeader:
            return begin();
        case Stage::kBody:
            return finishBody();
        case Stage::kImageHeader: {
            const AbsImage &h = imageHeader_;
            if (h.width < kMinImageSide || h.height < kMinImageSide || h.width > kMaxImageSide ||
                h.height > kMaxImageSide) {
                return fail("image side out of range");
            }
            // Sides that pass one by one can still be too large together: 5000 x 5000 is
            // 25,000,000 pixels against a limit of 4,194,304.
            const uint64_t pixels = uint64_t{h.width} * h.height;
            if (pixels > kMaxImagePixels) {
                return fail("image larger than any sensor gives");
            }
            // begin() only bounded the length. It must now match exactly, or the next header would
            // be read from the wrong place: 100 x 200 pixels need a length of 20 + 20,000 =
            // 20,020.
            if (header_.length != ABS_IMAGE_HEADER_SIZE + pixels) {
                return fail("image length does not match its sides");
            }
            if (h.horizontalResolution == 0 || h.verticalResolution == 0 ||
                h.horizontalResolution > 100000 || h.verticalResolution > 100000) {
                return fail("image resolution out of range");
            }
            image_ = static_cast<AbsImage *>(allocateRecord(ABS_IMAGE_HEADER_SIZE + pixels));
            if (image_ == nullptr) {
                stage_ = Stage::kBroken;
                why_ = "no memory for an image";
                return Outcome::kNoMemory;
            }
            *image_ = h;
            // Whatever the helper put in this field does not reach the caller.
            image_->reserved = 0;
            stage_ = Stage::kPixels;
            return Outcome::kMore;
        }
        case Stage::kPixels:
            // This overwrites the image pointer without releasing it, which is why the previous
            // message must be taken first.
            message_ = Message{};
            message_.type = header_.type;
            message_.id = header_.id;
            message_.image = image_;
            image_ = nullptr;
            stage_ = Stage::kHeader;
            return Outcome::kMessage;
        case Stage::kBroken:
            break;
    }
    return fail("stream already broken");
}

Decoder::Outcome Decoder::begin() {
    const int64_t fixed = fixedLength(header_.type);
    if (header_.type == kImage) {
        if (header_.length < ABS_IMAGE_HEADER_SIZE ||
            header_.length > ABS_IMAGE_HEADER_SIZE + kMaxImagePixels) {
            return fail("image frame out of bounds");
        }
        // The image's own header is read separately, because its sides must be known before the
        // record is allocated.
        stage_ = Stage::kImageHeader;
        return Outcome::kMore;
    }
    if (header_.type == kDevices) {
        if (header_.length < 4 || header_.length > kMaxSmallPayload) {
            return fail("device list out of bounds");
        }
    } else if (fixed < 0) {
        return fail("unknown message");
    } else if (header_.length != fixed) {
        return fail("message of the wrong size");
    }
    // A message without payload is finished at once; entering kBody would make span() offer zero
    // bytes.
    if (header_.length == 0) {
        body_.clear();
        return finishBody();
    }
    try {
        body_.resize(header_.length);
    } catch (const std::bad_alloc &) {
        stage_ = Stage::kBroken;
        why_ = "no memory for a message";
        return Outcome::kNoMemory;
    }
    stage_ = Stage::kBody;
    return Outcome::kMore;
}

Decoder::Outcome Decoder::finishBody() {
    // Set first for the successful paths; every failure below replaces it with kBroken.
    stage_ = Stage::kHeader;
    message_ = Message{};
    message_.type = header_.type;
    message_.id = header_.id;
    const unsigned char *at = body_.data();
    switch (header_.type) {
        case kHello:
            message_.status = static_cast<int32_t>(word(at));
            break;
        case kStatus:
            message_.status = static_cast<int32_t>(word(at));
            message_.value = word(at + 4);
            break;
        case kProgress:
            message_.value = word(at);
            break;
        case kGrabEnd:
            message_.status = static_cast<int32_t>(word(at));
            // A successful grab is reported by kImage instead, so status 0 here contradicts
            // itself.
            if (message_.status == 0) {
                return fail("a grab ended with success but no image");
            }
            break;
        case kPong:
            break;
        case kDevices: {
            const uint32_t count = word(at);
            if (count > kMaxDevices) {
                return fail("too many devices");
            }
            size_t offset = 4;
            try {
                message_.devices.reserve(count);
                for (uint32_t i = 0; i < count; ++i) {
                    // offset never passes the end of the body, so this subtraction cannot wrap. A
                    // list holding just "ab" takes 4 + 4 + 2 = 10 bytes.
                    if (body_.size() - offset < 4) {
                        return fail("device list cut short");
                    }
                    const uint32_t length = word(at + offset);
                    offset += 4;
                    if (length == 0 || length > kMaxDeviceString ||
                        body_.size() - offset < length) {
                        return fail("device string out of bounds");
                    }
                    const char *text = reinterpret_cast<const char *>(at + offset);
                    // Read as a C string, such a name would end early and could name another
                    // device.
                    if (std::memchr(text, '\0', length) != nullptr) {
                        return fail("device string holds a NUL");
                    }
                    message_.devices.emplace_back(text, length);
                    offset += length;
                }
            } catch (const std::bad_alloc &) {
                stage_ = Stage::kBroken;
                why_ = "no memory for a device list";
                return Outcome::kNoMemory;
            }
            if (offset != body_.size()) {
                return fail("bytes after the device list");
            }
            break;
        }
        default:
            return fail("unknown message");
    }
    return Outcome::kMessage;
}

Message Decoder::take() {
    Message taken = std::move(message_);
    // Moving a Message only copies its raw image pointer. Without this reset the destructor would
    // release a record the caller now owns.
    message_ = Message{};
    return taken;
}

// Appends, so several frames can be queued in one buffer. The payload must not point into `out`,
// which may reallocate, and its length must fit in 32 bits; it may be null when the length is 0.
void encode(std::vector<unsigned char> &out, uint32_t type, uint32_t id, const void *payload,
            size_t length) {
    const Header header{type, id, static_cast<uint32_t>(length)};
    const size_t start = out.size();
    out.resize(start + sizeof header + length);
    std::memcpy(out.data() + start, &header, sizeof header);
    if (length > 0) {
        std::memcpy(out.data() + start + sizeof header, payload, length);
    }
}

// The size must match exactly, so three words need 12 bytes; on a mismatch `words` is left
// untouched.
bool readWords(const std::vector<unsigned char> &payload, uint32_t *words, size_t count) {
    if (payload.size() != count * 4) {
        return false;
    }
    std::memcpy(words, payload.data(), payload.size());
    return true;
}

}  // namespace bxfprint::wire
