// The view's per-run secret.
#include "bxhost/view/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bxhost::view {

// Makes a random hex token, checks a given string against it, and manages the file that carries
// text for the run. TokenFile::write() records the path and descriptor only on success, and
// remove() relies on both to delete that same file. After a failed write() on a fresh object,
// remove() therefore does nothing.
Result<std::string> newToken() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Failure{std::string("cannot make the view's token: getrandom: ") +
                           (n < 0 ? std::strerror(errno) : "gave none")};
        }
        got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        // High half first: byte 0x3f becomes "3" then "f".
        token += kHex[byte >> 4];
        token += kHex[byte & 15];
    }
    return token;
}

bool tokenMatches(const std::string &given, const std::string &token) {
    // The length is no secret (it is always 64); the bytes are compared all the way.
    if (token.empty() || given.size() != token.size()) {
        // Without the empty check, two empty strings would match; equal sizes also keep given[i]
        // in range below.
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        // OR keeps every differing bit: '3' ^ '1' leaves 2, which later equal bytes cannot clear.
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    }
    return difference == 0;
}

Status TokenFile::write(const std::string &path, const std::string &text) {
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) {
        // Only an old regular file of this user's is replaced, never a link or another's file.
        if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
            return Failure{"cannot write --token-file " + path +
                           ": it exists and is not a regular file of this user's"};
        }
        unlink(path.c_str());
    }
    // O_EXCL makes this fail if something has taken the name since the unlink.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Failure{"cannot write --token-file " + path + ": " + std::strerror(errno)};
    }
    const std::string line = text + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        fsync(fd) != 0) {
        // Saved first, as close and unlink may change errno.
        const int error = errno;
        close(fd);
        unlink(path.c_str());
        return Failure{"cannot write --token-file " + path + ": " + std::strerror(error)};
    }
    path_ = path;
    fd_ = fd;
    return {};
}

void TokenFile::remove() {
    if (fd_ < 0) {
        return;
    }
    struct stat written {};
    struct stat there {};
    // lstat examines a link put at the path itself, not its target.
    if (fstat(fd_, &written) == 0 && lstat(path_.c_str(), &there) == 0 &&
        written.st_dev == there.st_dev && written.st_ino == there.st_ino) {
        unlink(path_.c_str());
    }
    close(fd_);
    // Makes a repeated call, such as the destructor's, return at once.
    fd_ = -1;
    path_.clear();
}

}  // namespace bxhost::view
