// The image source: which finger an image of a reader shows, its rendering, and the cache of
// built fingers (their master patterns), kept under a lock of its own; and the pixels of image
// files, from a cache of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "simulator/fingerprint/fingerprint.h"
#include "simulator/image_file.h"
#include "simulator/library_lock.h"
#include "simulator/scenario.h"
#include "threads/mutex.h"

namespace bxsim {

// One image to render: impression `number` of finger `finger` (already reader-specific).
struct Impression {
    uint64_t seed;
    uint32_t finger;
    bxfp::Format format;
    bxfp::Quality quality;
    uint32_t number;
};

// The impression that image `n` of the reader with finger key `readerKey` shows.
Impression impressionOf(uint64_t seed, uint32_t readerKey, const ImageFormat &format,
                        const Hand &hand, uint64_t n);

class ImageSource {
  public:
    // Renders `what` into out[width * height]. A finger not cached is built here, the slow part
    // (milliseconds), so never with the library lock held; two callers may build the same one.
    // May throw std::bad_alloc.
    void render(const Impression &what, unsigned char *out) BX_EXCLUDES(libraryLock, cacheLock_);

    // The pixels of an image file (see FileImageCache::pixels).
    std::shared_ptr<const std::vector<unsigned char>> filePixels(const FileImage &image,
                                                                 std::string &error)
        BX_EXCLUDES(libraryLock) {
        return files_.pixels(image, error);
    }

    // Drops every cached finger and file (unloading).
    void clear() BX_EXCLUDES(cacheLock_);

  private:
    struct Key {
        uint64_t seed;
        uint32_t finger;
        uint32_t width;
        uint32_t height;
        uint32_t dpiX;
        uint32_t dpiY;
        bxfp::Quality quality;
        auto operator<=>(const Key &) const = default;
    };
    struct Cached {
        std::shared_ptr<const bxfp::Finger> finger;
        uint64_t lastUse;
    };

    std::shared_ptr<const bxfp::Finger> find(const Key &key) BX_REQUIRES(cacheLock_);
    void keep(const Key &key, std::shared_ptr<const bxfp::Finger> finger) BX_REQUIRES(cacheLock_);
    // Owner: the image source. Rule: guards the cache for lookups and inserts; not in libraryLock.
    bx::Mutex cacheLock_;
    std::map<Key, Cached> fingers_ BX_GUARDED_BY(cacheLock_);
    size_t bytes_ BX_GUARDED_BY(cacheLock_) = 0;
    uint64_t uses_ BX_GUARDED_BY(cacheLock_) = 0;
    FileImageCache files_;
};

}  // namespace bxsim
