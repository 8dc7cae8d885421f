// Runs in the host's process (libbsapi.so).
// The helper's process: posix_spawn (safe in a host with threads), a pidfd to reach exactly it,
// and a bounded reap.
#include "fprint/library/spawn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace bxfprint {
namespace {

// The descriptor the helper finds its socket on.
constexpr int kHelperSocket = 3;

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int openPidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int signalPidfd(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int closeBoth(int a, int b, int error) {
    close(a);
    close(b);
    return error;
}

}  // namespace

std::string helperPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&helperPath), &info) == 0 ||
        info.dli_fname == nullptr) {
        return "";
    }
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // dli_fname is the name the library was loaded by; without a folder it came from the
    // loader's search, and this file cannot say where: refuse rather than guess.
    if (slash == std::string::npos) {
        return "";
    }
    path.resize(slash + 1);
    path += kHelperName;
    return path;
}

int spawnHelper(const std::string &path, const char *which, Child *child) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return errno;
    }
    // The child's end must not already be descriptor 3: a dup2 onto itself would keep its
    // close-on-exec flag.
    const int theirs = fcntl(ends[1], F_DUPFD_CLOEXEC, kHelperSocket + 1);
    close(ends[1]);
    if (theirs < 0) {
        const int error = errno;
        close(ends[0]);
        return error;
    }
    const int ours = ends[0];
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return closeBoth(ours, theirs, ENOMEM);
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return closeBoth(ours, theirs, ENOMEM);
    }
    // Signals the host blocks or ignores are its business, not the helper's: default dispositions
    // and an empty mask, so that SIGTERM and SIGKILL behave as usual there.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int error = posix_spawn_file_actions_adddup2(&actions, theirs, kHelperSocket);
    // The host's standard input and output are its own data (a pipeline, JSON lines): what
    // libfprint and GLib print there (an assertion's "Bail out!", say) goes to stderr instead,
    // and nothing in the helper can read what was meant for the host.
    if (error == 0) {
        error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (error == 0) {
        // A daemon may run with its stderr closed: then the helper's output goes nowhere.
        error = fcntl(STDERR_FILENO, F_GETFD) >= 0
                    ? posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO)
                    : posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                                       O_WRONLY, 0);
    }
    if (error == 0) {
        error = posix_spawn_file_actions_addclosefrom_np(&actions, kHelperSocket + 1);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&attributes, &none);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&attributes, &all);
    }
    if (error == 0) {
        error =
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    pid_t pid = -1;
    if (error == 0) {
        char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>(which), nullptr};
        error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(theirs);
    if (error != 0) {
        close(ours);
        return error;
    }
    child->pid = pid;
    child->pidfd = openPidfd(pid);
    child->socket = ours;
    return 0;
}

void killChild(const Child &child) {
    if (child.pidfd >= 0) {
        signalPidfd(child.pidfd, SIGKILL);
    } else if (child.pid > 0) {
        kill(child.pid, SIGKILL);
    }
}

bool reapChild(Child &child, uint32_t boundMs, int *waitStatus) {
    int ignored = 0;
    int &reported = waitStatus != nullptr ? *waitStatus : ignored;
    reported = 0;
    if (child.pid <= 0) {
        return true;
    }
    bool reaped = false;
    for (int round = 0; round < 2 && !reaped; ++round) {
        if (round == 1) {
            killChild(child);
        }
        if (child.pidfd >= 0) {
            // Readable once the process has exited.
            pollfd watch{child.pidfd, POLLIN, 0};
            int ready;
            do {
                ready = poll(&watch, 1, static_cast<int>(boundMs));
            } while (ready < 0 && errno == EINTR);
        } else {
            for (uint32_t waited = 0; waited < boundMs; waited += 10) {
                int status = 0;
                const pid_t got = waitpid(child.pid, &status, WNOHANG);
                if (got == child.pid || (got < 0 && errno == ECHILD)) {
                    reported = got == child.pid ? status : 0;
                    reaped = true;
                    break;
                }
                usleep(10000);
            }
            continue;
        }
        int status = 0;
        pid_t got;
        do {
            got = waitpid(child.pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        // ECHILD: the host reaps children itself (SIGCHLD ignored, or a waitpid(-1)).
        reaped = got == child.pid || (got < 0 && errno == ECHILD);
        reported = got == child.pid ? status : 0;
    }
    if (child.pidfd >= 0) {
        close(child.pidfd);
        child.pidfd = -1;
    }
    if (reaped) {
        child.pid = -1;
    }
    return reaped;
}

}  // namespace bxfprint
