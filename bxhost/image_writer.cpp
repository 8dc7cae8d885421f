// Image files written to a temporary file and renamed into place, or to standard output.
#include "bxhost/image_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>  // renameat2, RENAME_NOREPLACE

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace bxhost {
namespace {

std::string folderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string errnoText(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

mode_t creationMode() {
    // The umask is read once, before any thread could change it, to give files 0666 & ~umask.
    static const mode_t mode = [] {
        mode_t mask = umask(022);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// Writes all of `bytes` to `fd`, going on after short writes and interruptions.
bool writeAll(int fd, const std::vector<unsigned char> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Gives the finished temporary file its final name, never over an existing file: a name that
// is taken (by an image of this run, whatever the pattern, or by anything else) is a failure,
// not a silent replacement. renameat2 refuses atomically; where the file system lacks it, a
// hard link does the same (link never replaces either), and the temporary name is dropped.
// Only an image that `replaces` (a session recorded again with --replace) takes an old name.
std::string moveIntoPlace(const std::string &temporary, const std::string &path, bool replaces) {
    if (replaces) {
        return rename(temporary.c_str(), path.c_str()) == 0 ? ""
                                                            : errnoText("cannot rename into", path);
    }
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return "";
    }
    if (errno == EINVAL || errno == ENOSYS) {
        if (link(temporary.c_str(), path.c_str()) == 0) {
            unlink(temporary.c_str());
            return "";
        }
    }
    if (errno == EEXIST) {
        return "cannot write " + path + ": a file of that name exists already (not replaced)";
    }
    return errnoText("cannot rename into", path);
}

std::string writeAtomically(const std::string &path, const std::vector<unsigned char> &bytes,
                            bool replaces) {
    std::string temporary = folderOf(path) + "/." + baseOf(path) + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return errnoText("cannot create a file in", folderOf(path));
    }
    fchmod(fd, creationMode());
    std::string error;
    if (!writeAll(fd, bytes) || fsync(fd) != 0) {
        error = errnoText("cannot write", path);
    }
    if (close(fd) != 0 && error.empty()) {
        error = errnoText("cannot write", path);
    }
    if (error.empty()) {
        error = moveIntoPlace(temporary, path, replaces);
    }
    if (!error.empty()) {
        unlink(temporary.c_str());
    }
    return error;
}

}  // namespace

std::string writeImage(const CapturedImage &image, ImageFormat format) {
    std::vector<unsigned char> bytes;
    if (std::string error = encodeImage(image, format, bytes); !error.empty()) {
        return "cannot write " + image.path + ": " + error;
    }
    if (image.path == "-") {
        if (!writeAll(STDOUT_FILENO, bytes)) {
            return std::string("cannot write the image to standard output: ") +
                   std::strerror(errno);
        }
        return "";
    }
    return writeAtomically(image.path, bytes, image.replaces);
}

std::string prepareOutputFolder(const std::string &folder) {
    // The umask must be read before the writer thread exists.
    creationMode();
    std::string partial;
    size_t position = 0;
    while (position != std::string::npos) {
        position = folder.find('/', position + 1);
        partial = folder.substr(0, position);
        if (partial.empty() || partial == "/") {
            continue;
        }
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            return "cannot create output folder " + folder + ": " + std::strerror(errno);
        }
    }
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        return "cannot use output folder " + folder + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return "cannot use output folder " + folder + ": " + std::strerror(ENOTDIR);
    }
    std::string probe = folder + "/.bxhost-probe.XXXXXX";
    int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        return "cannot write to output folder " + folder + ": " + std::strerror(errno);
    }
    close(fd);
    unlink(probe.c_str());
    return "";
}

ImageWriter::ImageWriter(ImageFormat format, Done done)
    : format_(format), done_(std::move(done)), thread_([this] { run(); }) {}

ImageWriter::~ImageWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ImageWriter::push(CapturedImage image) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(image));
    }
    wake_.notify_one();
}

void ImageWriter::run() {
    const pid_t self = gettid();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        CapturedImage image = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        std::string error = writeImage(image, format_);
        done_(image, self, error);
        lock.lock();
    }
}

}  // namespace bxhost
