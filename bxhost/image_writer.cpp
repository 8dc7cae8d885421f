// Image files written to a temporary file and renamed into place, or to standard output.
#include "bxhost/image_writer.h"

#include <dirent.h>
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

// A bare "a.png" gives ".", "out/a.png" gives "out", and "/a.png" gives "/", where plain cutting
// at the slash would leave an empty string.
std::string folderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Reads errno itself, so call it straight after the failing call, before any cleanup that could
// change errno.
Failure errnoFailure(const std::string &what, const std::string &path) {
    return Failure{what + " " + path + ": " + std::strerror(errno)};
}

// Set by setOutputMode before any writing thread exists; only read after.
mode_t fileMode = 0600;

// Writes all of `bytes` to `fd`, going on after short writes and interruptions.
bool writeAll(int fd, const std::vector<unsigned char> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        // Interrupted before any byte went out: the same range is tried again.
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, or the loop could spin without progress.
        if (wrote <= 0) {
            return false;
        }
        // With 10000 bytes and a first write of 4096, the next round starts at offset 4096 with
        // 5904 left.
        done += static_cast<size_t>(wrote);
    }
    return true;
}

Status writeAtomically(const std::string &path, const std::vector<unsigned char> &bytes,
                       const std::string &shown) {
    // A short temporary name: whenever the final name fits in the folder, so does this one.
    std::string temporary = folderOf(path) + "/.bxhost-XXXXXX";
    // mkostemp replaces the X's in the string itself, so `temporary` holds the real name for the
    // rename and the unlink below.
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return errnoFailure("cannot write", shown);
    }
    Status written;
    // fchmod is not narrowed by the umask. The fsync comes before the rename, so the final name is
    // not given to data that still waits to reach the disk.
    if (fchmod(fd, fileMode) != 0 || !writeAll(fd, bytes) || fsync(fd) != 0) {
        written = errnoFailure("cannot write", shown);
    }
    // close runs whatever happened before, but its error is kept only when nothing failed earlier,
    // so the first cause is the one reported.
    if (close(fd) != 0 && written.ok()) {
        written = errnoFailure("cannot write", shown);
    }
    if (written.ok()) {
        written = moveWithoutReplacing(temporary, path, shown);
    }
    // The failure text is already built here, so unlink may change errno freely. After a
    // successful move the temporary name is gone and must not be touched.
    if (!written.ok()) {
        unlink(temporary.c_str());
    }
    return written;
}

}  // namespace

void setOutputMode(mode_t mode) {
    fileMode = mode;
}

mode_t outputFileMode() {
    return fileMode;
}

mode_t outputFolderMode() {
    // Shifting the read bits right by two turns each into the search bit of the same class: 0600
    // gives 0700, 0640 gives 0750, 0644 gives 0755.
    return fileMode | ((fileMode & 0444) >> 2);
}

bool validOutputMode(mode_t mode) {
    // 0640 passes; 0400 fails for want of owner write, and 0700 for its execute bit.
    return (mode & ~static_cast<mode_t>(0666)) == 0 && (mode & 0600) == 0600;
}

// renameat2 refuses a taken name atomically; where the file system lacks it, a hard link does
// the same (link never replaces either), and the old name is dropped.
Status moveWithoutReplacing(const std::string &from, const std::string &to,
                            const std::string &shown) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno == EINVAL || errno == ENOSYS) {
        // When link fails it sets errno anew, so a name taken on this route also reaches the
        // EEXIST test below.
        if (link(from.c_str(), to.c_str()) == 0) {
            unlink(from.c_str());
            return {};
        }
    }
    if (errno == EEXIST) {
        return Failure{"cannot write " + shown + ": " + kNotReplaced};
    }
    return errnoFailure("cannot write", shown);
}

Status writeImage(const CapturedImage &image, ImageFormat format) {
    const std::string &shown = image.shownPath.empty() ? image.path : image.shownPath;
    // Encoding comes before any file is created, so an image that cannot be encoded leaves nothing
    // behind.
    const Result<std::vector<unsigned char>> bytes = encodeImage(image, format);
    if (!bytes) {
        return Failure{"cannot write " + shown + ": " + bytes.message()};
    }
    if (image.path == "-") {
        if (!writeAll(STDOUT_FILENO, *bytes)) {
            return Failure{std::string("cannot write the image to standard output: ") +
                           std::strerror(errno)};
        }
        return {};
    }
    return writeAtomically(image.path, *bytes, shown);
}

Status prepareOutputFolder(const std::string &folder) {
    std::string partial;
    size_t position = 0;
    while (position != std::string::npos) {
        // Searching from position + 1 skips a leading slash: "/srv/out" gives "/srv", then at npos
        // the whole "/srv/out", which ends the loop.
        position = folder.find('/', position + 1);
        partial = folder.substr(0, position);
        if (partial.empty() || partial == "/") {
            continue;
        }
        if (mkdir(partial.c_str(), outputFolderMode()) == 0) {
            // Exactly the mode asked for, whatever the umask.
            chmod(partial.c_str(), outputFolderMode());
        } else if (errno != EEXIST) {
            return Failure{"cannot create output folder " + folder + ": " + std::strerror(errno)};
        }
    }
    struct stat status {};
    // EEXIST above may also mean a plain file of that name, so the type is checked here.
    if (stat(folder.c_str(), &status) != 0) {
        return Failure{"cannot use output folder " + folder + ": " + std::strerror(errno)};
    }
    if (!S_ISDIR(status.st_mode)) {
        return Failure{"cannot use output folder " + folder + ": " + std::strerror(ENOTDIR)};
    }
    // Creating a file tests what the mode bits alone do not show, such as a read-only file system.
    std::string probe = folder + "/.bxhost-probe.XXXXXX";
    int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        return Failure{"cannot write to output folder " + folder + ": " + std::strerror(errno)};
    }
    close(fd);
    unlink(probe.c_str());
    return {};
}

Result<std::map<std::string, int>> highestNumbers(const std::string &folder,
                                                  const NamePattern &pattern, ImageFormat format) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return errnoFailure("cannot read output folder", folder);
    }
    std::map<std::string, int> highest;
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        pattern.origins(entry->d_name, format, [&](const NamePattern::Origin &origin) {
            // A reader part seen for the first time starts at 0; sequences 3, 7 and 5 then leave
            // 7.
            int &number = highest[origin.readerPart];
            number = std::max(number, origin.sequence);
        });
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
    }
    // Saved first because closedir may change errno.
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        return Failure{"cannot read output folder " + folder + ": " + std::strerror(error)};
    }
    return highest;
}

// The thread starts inside the initializer list and uses the mutex, queue and flag at once, so
// thread_ must stay the last member declared.
ImageWriter::ImageWriter(ImageFormat format, Done done)
    : format_(format), done_(std::move(done)), thread_([this] { run(); }) {}

// Must not run on the writer thread, for instance from inside done_, as a thread cannot join
// itself. Whatever done_ uses has to outlive this call.
ImageWriter::~ImageWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

// Waits for the lock only, not for encoding or disk, because run() lets go of the lock while it
// writes.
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
        // The condition is tested before sleeping, so an image pushed before the thread got here
        // is not missed.
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        // Waking with an empty queue means closing_ is set; while images remain they are written
        // first, even when closing.
        if (queue_.empty()) {
            return;
        }
        // Moved out while the lock is held, since push may change the queue as soon as it is
        // released.
        CapturedImage image = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        const Status written = writeImage(image, format_);
        done_(image, self, written);
        lock.lock();
    }
}

}  // namespace bxhost
