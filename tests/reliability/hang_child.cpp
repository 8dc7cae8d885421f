// A test program that hangs on purpose, run by watchdog_test to see the watchdog catch it. Not a
// CTest test of its own.
#include <gtest/gtest.h>

#include <condition_variable>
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

}  // namespace
