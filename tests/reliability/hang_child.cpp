// A test program that hangs on purpose, run by watchdog_test to see the watchdog catch it. Not a
// CTest test of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

std::mutex mutex;  // guards nothing: the waits below never end
std::condition_variable never;

__attribute__((noinline)) void blockForeverInHelper() {
    std::unique_lock<std::mutex> lock(mutex);
    never.wait(lock, [] { return false; });
}

TEST(HangChild, BlocksForever) {
    std::thread helper(blockForeverInHelper);
    helper.join();
}

// Starts two children, one of them with a child of its own, that would live for ever, names
// them in the file BX_HANG_PIDS, then hangs: the watchdog must take them all
// down with the test.
TEST(HangChild, BlocksForeverWithChildren) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            for (;;) {
                pause();
            }
        }
        if (write(ready[1], &grandchild, sizeof grandchild) != sizeof grandchild) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        for (;;) {
            pause();
        }
    }
    pid_t grandchild = 0;
    ASSERT_EQ(read(ready[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    FILE *pids = std::fopen(std::getenv("BX_HANG_PIDS"), "w");
    ASSERT_NE(pids, nullptr);
    std::fprintf(pids, "%d %d %d\n", static_cast<int>(sleeper), static_cast<int>(grandchild),
                 static_cast<int>(child));
    std::fclose(pids);
    blockForeverInHelper();
}

}  // namespace
