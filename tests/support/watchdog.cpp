// main() of every test program: GoogleTest plus a watchdog thread that, when a test case hangs,
// dumps all thread stacks with gdb, kills every process the test started and exits non-zero.
#include "support/watchdog.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bounds.h"

namespace bxtest {
namespace {

// Guards deadline and currentTest; the watchdog thread waits on changed. Never destroyed: the
// detached watchdog thread still waits on them while the process exits.
std::mutex &watchdogMutex = *new std::mutex;
std::condition_variable &changed = *new std::condition_variable;
// The maximum time point means disarmed: no test is being timed.
std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
std::string &currentTest = *new std::string("(startup)");

// An unset, non-numeric, zero or negative variable gives the scaled default. Parsing stops at the
// first non-digit, so "90s" gives 90 seconds.
std::chrono::seconds defaultBudget() {
    const char *text = std::getenv("BX_WATCHDOG_SECONDS");
    long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return seconds > 0 ? std::chrono::seconds(seconds) : scaled(std::chrono::seconds(120));
}

// Every living descendant of this process, read from /proc: children, their children and so on.
std::vector<pid_t> descendants() {
    std::map<pid_t, pid_t> parentOf;
    if (DIR *proc = opendir("/proc")) {
        while (const dirent *entry = readdir(proc)) {
            const long pid = std::strtol(entry->d_name, nullptr, 10);
            if (pid <= 0) {
                continue;
            }
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
            FILE *stat = std::fopen(path, "r");
            if (stat == nullptr) {
                continue;
            }
            char line[512];
            if (std::fgets(line, sizeof line, stat) != nullptr) {
                // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
                const char *close = std::strrchr(line, ')');
                long parent = 0;
                if (close != nullptr && std::sscanf(close + 1, " %*c %ld", &parent) == 1) {
                    parentOf[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
                }
            }
            std::fclose(stat);
        }
        closedir(proc);
    }
    std::vector<pid_t> found{getpid()};
    for (size_t i = 0; i < found.size(); ++i) {
        for (const auto &[pid, parent] : parentOf) {
            if (parent == found[i]) {
                found.push_back(pid);
            }
        }
    }
    found.erase(found.begin());
    return found;
}

// Waits, up to a bound, for every process behind pidfds to end. A SIGKILL is only queued when
// kill() returns; on a loaded machine the process may run on for a while before it ends, and a
// caller that looks right after would still find it.
void awaitEnd(const std::vector<int> &pidfds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int pidfd : pidfds) {
        pollfd ended{pidfd, POLLIN, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&ended, 1, static_cast<int>(left.count())) != -1 ||
                errno != EINTR) {
                break;
            }
        }
    }
}

// A hung test's children (a bxhost under test, a helper, an emulation) must not outlive it: they
// are stopped first, so that none forks a new one while the rest are killed, and the watchdog
// waits until each has ended. A pidfd names the process itself, so a reused pid is never hit.
void killDescendants() {
    for (int round = 0; round < 3; ++round) {
        const std::vector<pid_t> living = descendants();
        if (living.empty()) {
            return;
        }
        std::vector<int> pidfds;  // glibc's pidfd wrappers are not declared for C++
        for (pid_t pid : living) {
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (pidfd >= 0) {
                pidfds.push_back(pidfd);
            } else {
                kill(pid, SIGSTOP);  // a kernel without pidfds: by pid, and no wait for the end
                kill(pid, SIGKILL);
            }
        }
        for (int pidfd : pidfds) {
            syscall(SYS_pidfd_send_signal, pidfd, SIGSTOP, nullptr, 0);
        }
        for (int pidfd : pidfds) {
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        }
        awaitEnd(pidfds);
        for (pid_t pid : living) {
            waitpid(pid, nullptr, WNOHANG);
        }
        for (int pidfd : pidfds) {
            close(pidfd);
        }
    }
}

[[noreturn]] void expire(const std::string &test) {
    std::fprintf(stderr, "\n*** WATCHDOG: test %s hung; stacks of every thread follow ***\n",
                 test.c_str());
    std::fflush(stderr);
    dumpAllThreads();
    killDescendants();
    std::fprintf(stderr, "*** WATCHDOG: %s failed (hang) ***\n", test.c_str());
    std::fflush(stderr);
    std::_Exit(3);
}

void watch() {
    std::unique_lock<std::mutex> lock(watchdogMutex);
    for (;;) {
        // Disarmed, so there is no time to wait for; armWatchdog() wakes this wait.
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            changed.wait(lock);
        } else if (changed.wait_until(lock, deadline) == std::cv_status::timeout &&
                   std::chrono::steady_clock::now() >= deadline) {
            // The clock was compared again because the deadline may have moved while the lock was
            // being retaken: a test ending just then sets it to the maximum, and the loop goes on.
            expire(currentTest);
        }
    }
}

class ArmPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &info) override {
        {
            std::lock_guard<std::mutex> lock(watchdogMutex);
            currentTest = std::string(info.test_suite_name()) + "." + info.name();
        }
        // Called after the block above has released the mutex, since armWatchdog() locks it too.
        armWatchdog(defaultBudget());
    }
    void OnTestEnd(const ::testing::TestInfo &) override {
        std::lock_guard<std::mutex> lock(watchdogMutex);
        deadline = std::chrono::steady_clock::time_point::max();
        changed.notify_all();
    }
};

}  // namespace

// Replaces the deadline rather than extending it: 300 s requested 60 s into a test lets it run
// until 360 s.
void armWatchdog(std::chrono::seconds budget) {
    std::lock_guard<std::mutex> lock(watchdogMutex);
    deadline = std::chrono::steady_clock::now() + budget;
    changed.notify_all();
}

void dumpAllThreads() {
    // Let gdb attach even where ptrace is restricted to descendants.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    // Formatted before the fork, as getpid() in the child would name the child.
    char pid[32];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    pid_t child = fork();
    if (child == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execlp("gdb", "gdb", "-batch", "-nx", "-p", pid, "-ex", "set pagination off", "-ex",
               "thread apply all bt", static_cast<char *>(nullptr));
        // Reached only if execlp failed.
        std::fprintf(stderr, "(gdb not found: no stacks)\n");
        std::_Exit(127);
    }
    if (child > 0) {
        int status = 0;
        // Keeps the process alive until gdb has printed everything.
        waitpid(child, &status, 0);
    }
}

}  // namespace bxtest

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new bxtest::ArmPerTest);
    // Detached because watch() never returns, so a join would never finish.
    std::thread(bxtest::watch).detach();
    return RUN_ALL_TESTS();
}
