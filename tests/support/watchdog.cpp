// main() of every test program: GoogleTest plus a watchdog thread that, when a test case hangs,
// dumps all thread stacks with gdb and exits non-zero.
#include "support/watchdog.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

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

// Runs with watchdogMutex held by watch() and never gives it back, so the test cannot end or
// re-arm during the dump.
[[noreturn]] void expire(const std::string &test) {
    std::fprintf(stderr, "\n*** WATCHDOG: test %s hung; stacks of every thread follow ***\n",
                 test.c_str());
    std::fflush(stderr);
    dumpAllThreads();
    std::fprintf(stderr, "*** WATCHDOG: %s failed (hang) ***\n", test.c_str());
    std::fflush(stderr);
    // Skips static destructors and exit handlers, which could block on whatever the hung threads
    // hold.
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
