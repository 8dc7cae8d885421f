// Output of captured images: atomic files, standard output, the output-folder check, and the
// writer thread that keeps encoding and writing off the plug-in's capture threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bxhost/encode.h"
#include "bxhost/output.h"
#include "bxhost/result.h"

namespace bxhost {

// The modes of the files and folders bxhost writes: its user's alone by default (fingerprints
// are personal data, as the view's token is), or what --mode gives (the umask does not narrow
// it). Set once on the main thread, before any thread that writes exists.
void setOutputMode(mode_t fileMode);
mode_t outputFileMode();    // 0600 unless set
mode_t outputFolderMode();  // the file mode with search wherever it reads: 0700 unless set
// Whether `mode` can be given to --mode: read and write for the owner, no execute or special
// bits.
bool validOutputMode(mode_t mode);

// Encodes `image` and writes it to image.path: a temporary file in the same folder, synced,
// then given the final name, never over an existing file, so the final name never shows a
// partial image; or, for the path "-", to standard output. A failure names the file.
Status writeImage(const CapturedImage &image, ImageFormat format);

// Renames `from` to `to`, never over an existing file (a name that is taken is a failure, not
// a silent replacement). A failure names `shown` (the name `to` stands for).
Status moveWithoutReplacing(const std::string &from, const std::string &to,
                            const std::string &shown);

// Checks that `folder` can hold bxhost's files, creating it (and its parents, of
// outputFolderMode()) when missing, by creating and removing a temporary file in it. A failure
// names the folder.
Status prepareOutputFolder(const std::string &folder);

// Per reader's name part ("" for a pattern without {reader}): the highest {seq} among the names
// in `folder` (every entry, whatever its type) that `pattern` gives in `format`, so that a new
// capture numbers its images after it, as a camera does, and replaces nothing. A failure names
// the folder.
Result<std::map<std::string, int>> highestNumbers(const std::string &folder,
                                                  const NamePattern &pattern, ImageFormat format);

// How a failure to write over a file that exists ends, and what to do about it.
inline constexpr const char *kNotReplaced = "a file of that name exists already (not replaced)";
inline constexpr const char *kWhenTaken =
    "move it away, capture into another folder (--out), or add {seq} to --name to number the "
    "images after those there";

// One thread that writes queued images in order and reports each outcome through `done`
// (called on the writer thread, without the writer's lock held).
class ImageWriter {
  public:
    using Done =
        std::function<void(const CapturedImage &image, pid_t thread, const Status &written)>;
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
