// Output of captured images: atomic files, standard output, the output-folder check, and the
// writer thread that keeps encoding and writing off the plug-in's capture threads.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bxhost/encode.h"
#include "bxhost/output.h"

namespace bxhost {

// Encodes `image` and writes it to image.path: a temporary file in the same folder, synced,
// then renamed over the final name, so the final name never shows a partial image; or, for the
// path "-", to standard output. Returns "" or a one-line error.
std::string writeImage(const CapturedImage &image, ImageFormat format);

// Checks that `folder` can hold bxhost's files, creating it (and its parents) when missing, by
// creating and removing a temporary file in it. Returns "" or a one-line error.
std::string prepareOutputFolder(const std::string &folder);

// One thread that writes queued images in order and reports each outcome through `done`
// (called on the writer thread, without the writer's lock held).
class ImageWriter {
  public:
    using Done =
        std::function<void(const CapturedImage &image, pid_t thread, const std::string &error)>;
    ImageWriter(ImageFormat format, Done done);
    ~ImageWriter();  // finishes every queued image, then joins the thread
    ImageWriter(const ImageWriter &) = delete;
    ImageWriter &operator=(const ImageWriter &) = delete;

    void push(CapturedImage image);

  private:
    void run();

    const ImageFormat format_;
    Done done_;
    std::mutex mutex_;  // guards queue_ and closing_; the writer thread waits on wake_
    std::condition_variable wake_;
    std::deque<CapturedImage> queue_;
    bool closing_ = false;  // set once by the destructor: drain the queue, then end
    std::thread thread_;    // owned by this object; started by the constructor, joined by ~
};

}  // namespace bxhost
