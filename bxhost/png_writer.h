// PNG output of captured images: atomic single-file encoding and the writer thread that keeps
// the encoding off the plug-in's capture threads.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bxhost {

// An 8-bit grey image copied out of an image callback, with where it is to be written.
struct CapturedImage {
    std::string reader;
    int sequence = 0;  // 1-based, per reader
    int32_t width = 0;
    int32_t height = 0;
    int32_t horizontalDpi = 0;
    int32_t verticalDpi = 0;
    std::vector<unsigned char> pixels;  // width * height bytes, row by row
    std::string path;                   // final file name
};

// Writes `image` to image.path as a PNG (grey, 8 bit, pHYs in dots per metre when both
// resolutions are positive): a temporary file in the same folder, synced, then renamed over the
// final name, so the final name never shows a partial image. Returns "" or a one-line error.
std::string writePngAtomically(const CapturedImage &image);

// Encodes `image` as writePngAtomically does, into `png` in memory (image.path is not used).
// Returns "" or a one-line error.
std::string encodePng(const CapturedImage &image, std::string &png);

// Checks that `folder` can hold bxhost's files, creating it (and its parents) when missing, by
// creating and removing a temporary file in it. Returns "" or a one-line error.
std::string prepareOutputFolder(const std::string &folder);

// One thread that writes queued images in order and reports each outcome through `done`
// (called on the writer thread, without the writer's lock held).
class PngWriter {
  public:
    using Done =
        std::function<void(const CapturedImage &image, pid_t thread, const std::string &error)>;
    explicit PngWriter(Done done);
    ~PngWriter();  // finishes every queued image, then joins the thread
    PngWriter(const PngWriter &) = delete;
    PngWriter &operator=(const PngWriter &) = delete;

    void push(CapturedImage image);

  private:
    void run();

    Done done_;
    std::mutex mutex_;  // guards queue_ and closing_; the writer thread waits on wake_
    std::condition_variable wake_;
    std::deque<CapturedImage> queue_;
    bool closing_ = false;  // set once by the destructor: drain the queue, then end
    std::thread thread_;    // owned by this object; started by the constructor, joined by ~
};

}  // namespace bxhost
