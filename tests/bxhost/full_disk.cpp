// Preloaded into bxhost by end-to-end tests: a disk that fills up at a known point. Of the
// write() calls into regular files under BXTEST_FULL_DISK (a folder), the first
// BXTEST_FULL_DISK_WRITES succeed and every later one fails with ENOSPC, as on a full file
// system, as root or not and without mounting anything. An image file is written in one call,
// so the count is one of images. With BXTEST_SLOW_WRITE=N the N-th such write (from 1) is a slow
// disk instead: it takes BXTEST_SLOW_WRITE_MS before it is made. With BXTEST_FAIL_MOVE_TO=NAME,
// a renameat2() onto a file of that name fails with EIO, as a move that a failing disk refuses.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Write = ssize_t (*)(int, const void *, size_t);

// Writes that succeed before the disk is full; read once from the environment.
long number(const char *name, long otherwise) {
    const char *text = std::getenv(name);
    return text != nullptr ? std::strtol(text, nullptr, 10) : otherwise;
}

long budget() {
    static const long writes = number("BXTEST_FULL_DISK_WRITES", 1L << 30);
    return writes;
}

// Whether `fd` is a regular file under BXTEST_FULL_DISK.
bool onTheFullDisk(int fd) {
    const char *folder = std::getenv("BXTEST_FULL_DISK");
    struct stat status {};
    if (folder == nullptr || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    const size_t prefix = std::strlen(folder);
    return std::strncmp(path, folder, prefix) == 0 && path[prefix] == '/';
}

// Writes into the folder so far, from every thread.
std::atomic<long> written{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *buffer,
                                                                size_t size) {
    static const auto next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (size > 0 && onTheFullDisk(fd)) {
        const long before = written.fetch_add(1);
        if (before >= budget()) {
            errno = ENOSPC;
            return -1;
        }
        if (before + 1 == number("BXTEST_SLOW_WRITE", 0)) {
            const long ms = number("BXTEST_SLOW_WRITE_MS", 0);
            timespec slow{ms / 1000, (ms % 1000) * 1'000'000};
            while (nanosleep(&slow, &slow) != 0 && errno == EINTR) {
            }
        }
    }
    return next(fd, buffer, size);
}

extern "C" __attribute__((visibility("default"))) int renameat2(int fromDir, const char *from,
                                                                int toDir, const char *to,
                                                                unsigned int flags) {
    using Rename = int (*)(int, const char *, int, const char *, unsigned int);
    static const auto next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat2"));
    const char *refused = std::getenv("BXTEST_FAIL_MOVE_TO");
    const char *base = to != nullptr ? std::strrchr(to, '/') : nullptr;
    if (refused != nullptr && base != nullptr && std::strcmp(base + 1, refused) == 0) {
        errno = EIO;
        return -1;
    }
    return next(fromDir, from, toDir, to, flags);
}
