// Grey image files the simulated readers show instead of synthetic fingers: decoding of 8-bit
// grey PNG (libpng) and binary PGM, the listing of an image folder, and a bounded cache of
// decoded pixels so that a folder or session of thousands of images never sits in memory.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "simulator/library_lock.h"
#include "threads/mutex.h"

namespace bxsim {

// Bounds of what one file may cost: sides as the scenario's `image`, and the bytes read.
constexpr uint32_t kMaxFileImageSide = 4096;
constexpr size_t kMaxImageFileBytes = 64u << 20;
constexpr size_t kMaxFolderImages = 100000;
// What loading one scenario may decode in all (every folder and session of it, each file once):
// 256 images of 4096 x 4096, some 46,000 of 256 x 360; seconds of work, never an hour.
constexpr uint64_t kMaxDecodedPixels = 1ull << 32;

// Opens `path` so that the open cannot block (a FIFO, a device) and keeps it only when it is a
// regular file: the descriptor, its status in `status`, or -1 with `fault` saying why ("not a
// regular file (a FIFO)", or open's error). `extraFlags` adds to O_RDONLY (O_NOFOLLOW).
int openRegularFile(const std::string &path, int extraFlags, struct stat &status,
                    std::string &fault);

// Reads the regular file at `path` whole into `content`, at most `maxBytes`: "" or the reason
// (the file itself is not named: the caller says which one it was).
std::string readRegularFile(const std::string &path, size_t maxBytes, int extraFlags,
                            std::vector<unsigned char> &content);

struct GreyImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dpiX = 0;  // 0: the file carries no resolution
    uint32_t dpiY = 0;
    std::vector<unsigned char> pixels;  // width * height, row by row
};

// Decodes an 8-bit grey PNG or a binary PGM (P5, maxval 255) held in memory. A colour, palette,
// alpha or 16-bit PNG is refused, not converted. Returns "" or the reason. Never throws but
// std::bad_alloc.
std::string decodeGreyImage(const unsigned char *data, size_t size, GreyImage &out);

// Reads and decodes the file at `path` (at most kMaxImageFileBytes). Returns "" or the reason.
std::string readGreyImage(const std::string &path, GreyImage &out, int extraFlags = 0);

// "" while `interrupt` (may be null) is 0, else that loading was stopped by its signal.
std::string loadStopped(const std::atomic<int> *interrupt);

// What loading one scenario decodes: each file once (by its identity on disk, so the same file
// under many names or lines costs one decode), their pixels counted against one budget, and a
// stop between files once `interrupt` (set by a signal handler) is non-zero.
class LoadBudget {
  public:
    explicit LoadBudget(const std::atomic<int> *interrupt = nullptr,
                        uint64_t pixels = kMaxDecodedPixels)
        : interrupt_(interrupt), budget_(pixels) {}

    // The facts of the image at `path` (no pixels kept): "" or the reason.
    std::string facts(const std::string &path, GreyImage &facts, int extraFlags = 0);
    // "" or why loading must stop now (the signal that interrupted it).
    std::string interrupted() const { return loadStopped(interrupt_); }
    const std::atomic<int> *interrupt() const { return interrupt_; }
    uint64_t decodedPixels() const { return decoded_; }

  private:
    struct Known {
        std::string fault;
        GreyImage facts;
    };
    const std::atomic<int> *interrupt_;
    uint64_t budget_;
    uint64_t decoded_ = 0;
    std::map<std::pair<dev_t, ino_t>, Known> known_;
};

// One image a reader shows, its facts checked when the scenario was loaded.
struct FileImage {
    std::string path;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dpiX = 0;  // 0: the reader's resolution
    uint32_t dpiY = 0;
    uint64_t atMs = 0;      // replays: after the host started capturing
    bool noFollow = false;  // `path` was resolved at load: a symlink put there since is refused
};

// What a reader shows instead of synthetic fingers: the images in order, cycling (a folder), or
// once each at its moment after capture starts (a replay; `fast`: as soon as asked for).
struct ImageList {
    std::vector<FileImage> images;
    bool cycle = true;
    bool timed = false;
};

// Lists the folder's .png and .pgm files in name order (dot-files skipped) and decodes each once
// to check it through `budget`, keeping only its facts. Returns "" or the fault naming the file
// and the reason.
std::string loadImageFolder(const std::string &folder, LoadBudget &budget, ImageList &out);

// Decoded pixels by path, the least recently used dropped beyond a byte budget.
class FileImageCache {
  public:
    // The pixels of `image`, decoded here when not cached (never with the library lock held).
    // Returns null with `error` set when the file no longer decodes to the facts checked at load.
    // May throw std::bad_alloc.
    std::shared_ptr<const std::vector<unsigned char>> pixels(const FileImage &image,
                                                             std::string &error)
        BX_EXCLUDES(libraryLock, lock_);
    void clear() BX_EXCLUDES(lock_);

  private:
    struct Entry {
        std::shared_ptr<const std::vector<unsigned char>> pixels;
        std::list<std::string>::iterator age;
    };
    // Owner: the image source. Rule: guards the cache's map and ages; never held over a decode.
    bx::Mutex lock_;
    std::unordered_map<std::string, Entry> entries_ BX_GUARDED_BY(lock_);
    std::list<std::string> ages_ BX_GUARDED_BY(lock_);  // most recent first
    size_t bytes_ BX_GUARDED_BY(lock_) = 0;
};

}  // namespace bxsim
