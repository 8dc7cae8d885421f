// The image source: a reader's image n shows finger (n / turn) % fingers, impression n, rendered
// from a cached master outside the library lock.
#include "simulator/image_source.h"

#include <algorithm>

namespace bxsim {
namespace {

// Built fingers are kept up to this many bytes (whatever their count: a finger of a 1 x 1 reader
// is a few KiB, one of a 256 x 360 reader about 130 KiB), and at least kMinCached of them.
constexpr size_t kCacheBytes = 64u << 20;
constexpr size_t kMinCached = 32;

}  // namespace

Impression impressionOf(uint64_t seed, uint32_t readerKey, const ImageFormat &format,
                        const Hand &hand, uint64_t n) {
    const uint64_t slot =
        (n / std::max<uint32_t>(hand.turn, 1)) % std::max<uint32_t>(hand.fingers, 1);
    // Each reader's fingers are its own: the stride leaves room for the most fingers a reader has.
    return Impression{
        seed, readerKey * kMaxFingers + static_cast<uint32_t>(slot),
        bxfp::Format{format.width, format.height, format.horizontalDpi, format.verticalDpi},
        hand.quality, static_cast<uint32_t>(n)};
}

void ImageSource::render(const Impression &what, unsigned char *out) {
    const Key key{what.seed,        what.finger,      what.format.width, what.format.height,
                  what.format.dpiX, what.format.dpiY, what.quality};
    std::shared_ptr<const bxfp::Finger> finger;
    {
        bx::MutexLock lock(cacheLock_);
        finger = find(key);
    }
    if (!finger) {
        finger =
            std::make_shared<const bxfp::Finger>(what.seed, what.finger, what.format, what.quality);
        bx::MutexLock lock(cacheLock_);
        keep(key, finger);
    }
    finger->impression(what.number, out);
}

void ImageSource::clear() {
    {
        bx::MutexLock lock(cacheLock_);
        fingers_.clear();
        bytes_ = 0;
    }
    files_.clear();
}

std::shared_ptr<const bxfp::Finger> ImageSource::find(const Key &key) {
    auto found = fingers_.find(key);
    if (found == fingers_.end()) {
        return nullptr;
    }
    found->second.lastUse = ++uses_;
    return found->second.finger;
}

void ImageSource::keep(const Key &key, std::shared_ptr<const bxfp::Finger> finger) {
    if (find(key)) {
        return;  // a racing caller built it first
    }
    const size_t bytes = finger->bytes();
    // Only after a build (milliseconds), so the scan for the oldest costs nothing by comparison.
    while (!fingers_.empty() && fingers_.size() >= kMinCached && bytes_ + bytes > kCacheBytes) {
        auto oldest = std::min_element(
            fingers_.begin(), fingers_.end(),
            [](const auto &a, const auto &b) { return a.second.lastUse < b.second.lastUse; });
        bytes_ -= oldest->second.finger->bytes();
        fingers_.erase(oldest);
    }
    fingers_.emplace(key, Cached{std::move(finger), ++uses_});
    bytes_ += bytes;
}

}  // namespace bxsim
