// Runs in both processes (libbsapi.so and its helper).
// The messages between libbsapi.so and the helper process that hosts libfprint: their framing,
// their bounds, and the library's decoder, which treats every byte from the helper as hostile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reader/bsapi.h"

namespace bxfprint::wire {

// Every frame: a header of three 32-bit words in the host's byte order (both ends are one build
// on one machine), then `length` bytes of payload.
struct Header {
    uint32_t type;
    uint32_t id;  // the request a reply answers; 0 for the helper's hello
    uint32_t length;
};
static_assert(sizeof(Header) == 12, "frame header layout");

// Requests, library to helper.
enum Request : uint32_t {
    kEnumerate = 1,  // no payload
    kOpen = 2,       // the device string, without its NUL
    kClose = 3,      // u32 connection
    kGrab = 4,       // u32 connection, u32 operation number, i32 timeout (ms, 0: none)
    kCancel = 5,     // u32 connection, u32 operation number; id 0: not answered
    kPing = 6,       // no payload
    kShutdown = 7,   // no payload
};

// Replies, helper to library.
enum Reply : uint32_t {
    kHello = 101,     // i32 status of the helper's start
    kStatus = 102,    // i32 status, u32 value (open: the connection)
    kDevices = 103,   // u32 count, then count times (u32 length, that many bytes)
    kProgress = 104,  // u32 message of the grab `id`
    kImage = 105,     // the grab's picture: 20-byte image header, then width*height pixels
    kGrabEnd = 106,   // i32 status (a failure) of the grab `id`
    kPong = 107,      // no payload; unasked (id 0) before the hello: the helper's first word
};

// Sizes the library accepts. An image larger than any fingerprint sensor gives (the largest area
// sensors are about 1 inch square at 500 dpi, swipe sensors a few hundred pixels wide and up to
// a few thousand tall) is refused; so is a side libfprint's own processing refuses.
inline constexpr uint32_t kMinImageSide = 16;
inline constexpr uint32_t kMaxImageSide = 5000;
inline constexpr uint32_t kMaxImagePixels = 2048u * 2048u;
inline constexpr uint32_t kMaxDevices = 64;
inline constexpr uint32_t kMaxDeviceString = ABS_DEVICE_ITEM_SIZE - 1;
// Every payload but an image's is at most this.
inline constexpr uint32_t kMaxSmallPayload = 4 + kMaxDevices * (4 + kMaxDeviceString);

// One message from the helper, whole and checked.
struct Message {
    uint32_t type = 0;
    uint32_t id = 0;
    int32_t status = 0;                // kHello, kStatus, kGrabEnd; kImage: 0
    uint32_t value = 0;                // kStatus: the value; kProgress: the message
    std::vector<std::string> devices;  // kDevices
    AbsImage *image = nullptr;         // kImage: a record of records.h, now the taker's
};

// Reads the helper's byte stream without trusting it. The reader asks where the next bytes go
// (span()), writes at most that many there (straight from the socket: an image's pixels land in
// the caller's record, the only copy the library makes) and reports them (commit()). Not
// thread-safe: one reader thread owns it.
class Decoder {
  public:
    enum class Outcome { kMore, kMessage, kMalformed, kNoMemory };

    Decoder() = default;
    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // Where the next bytes go and how many at most; never empty while the stream is good.
    unsigned char *span(size_t *room);
    // `bytes` (≤ room) were written at span(). kMessage: take() it before committing more.
    // kMalformed/kNoMemory: the stream is over; what it names is in why().
    Outcome commit(size_t bytes);
    // The message commit() completed; the decoder forgets it (its image is now the caller's).
    Message take();
    const char *why() const { return why_; }

  private:
    enum class Stage { kHeader, kBody, kImageHeader, kPixels, kBroken };
    Outcome begin();
    Outcome finishBody();
    Outcome fail(const char *why);

    Stage stage_ = Stage::kHeader;
    Header header_{};
    size_t have_ = 0;  // bytes of the current stage written so far
    std::vector<unsigned char> body_;
    AbsImage imageHeader_{};
    AbsImage *image_ = nullptr;  // being filled: owned here until take()
    Message message_;
    const char *why_ = "";
};

// Encodes a request for the helper (library side) or a reply (helper side) into `out`.
void encode(std::vector<unsigned char> &out, uint32_t type, uint32_t id, const void *payload,
            size_t length);

// Parses the payload words of a request; false when its size does not match.
bool readWords(const std::vector<unsigned char> &payload, uint32_t *words, size_t count);

}  // namespace bxfprint::wire
