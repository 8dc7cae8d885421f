// Runs in the helper process.
// The test builds' escapes: what a driver taken over by a device would try first, made on a
// test's request from inside the sandbox, each outcome said on stderr for the test to judge.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fprint/helper/sandbox.h"
#include "fprint/wire/test_hooks.h"

namespace bxfprint::sandbox {
namespace {

// Read at start-up: getppid() is among the calls the sandbox ends the helper for.
const pid_t parent = getppid();

// Made in the working folder the helper inherits from the host, relative to it.
constexpr const char *kAttemptWritten = "bxfprint-attempt-written";

// 0 when the attempt worked, or the errno of its refusal.
int openFile(const char *path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

int execShell() {
    execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char *>(nullptr));
    return errno;
}

int writeInWorkingFolder() {
    return openFile(kAttemptWritten, O_WRONLY | O_CREAT | O_EXCL);
}

int readOutside() {
    const char *path = std::getenv("BXFPRINT_TEST_ATTEMPT_READ");
    return openFile(path != nullptr ? path : "/etc/passwd", O_RDONLY);
}

int connectLoopback() {
    const char *port = std::getenv("BXFPRINT_TEST_ATTEMPT_PORT");
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port != nullptr ? std::atoi(port) : 0));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int error =
        connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0 ? 0 : errno;
    close(fd);
    return error;
}

int forkProcess() {
    const pid_t child = fork();
    if (child < 0) {
        return errno;
    }
    if (child == 0) {
        // Said by the child itself: the fork is done even if the parent is ended after it.
        constexpr char kDone[] = "bxfprint-helper: attempt-fork: done\n";
        if (write(STDERR_FILENO, kDone, sizeof kDone - 1) < 0) {
            _exit(1);
        }
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return 0;
}

int traceParent() {
    if (ptrace(PTRACE_ATTACH, parent, nullptr, nullptr) != 0) {
        return errno;
    }
    ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
    return 0;
}

struct Attempt {
    const char *point;  // the hold point a test creates: BXFPRINT_TEST_DIR/hold-POINT
    int (*run)();
};

constexpr Attempt kAttempts[] = {
    {"attempt-exec", execShell},   {"attempt-write", writeInWorkingFolder},
    {"attempt-read", readOutside}, {"attempt-connect", connectLoopback},
    {"attempt-fork", forkProcess}, {"attempt-ptrace", traceParent},
};

}  // namespace

void attemptEscapes() {
    for (const Attempt &attempt : kAttempts) {
        if (!testhooks::claim(attempt.point)) {
            continue;
        }
        const int error = attempt.run();
        if (error == 0) {
            std::fprintf(stderr, "bxfprint-helper: %s: done\n", attempt.point);
        } else {
            std::fprintf(stderr, "bxfprint-helper: %s: refused (%s)\n", attempt.point,
                         strerrorname_np(error));
        }
    }
}

}  // namespace bxfprint::sandbox
