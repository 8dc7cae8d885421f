// The one exception barrier: every exception ends at it as the given failure value, except a
// thread cancellation's unwind, which must reach pthread (swallowing it aborts the process).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "threads/exception_barrier.h"

namespace {

TEST(ExceptionBarrier, ReturnsTheBodysValueOrTheFailureValueForAnythingThrown) {
    EXPECT_EQ(bx::barrier([] { return 7; }, -1), 7);
    EXPECT_EQ(bx::barrier([]() -> int { throw std::runtime_error("host"); }, -1), -1);
    EXPECT_EQ(bx::barrier([]() -> int { throw std::bad_alloc(); }, -2), -2);
    EXPECT_EQ(bx::barrier([]() -> int { throw 42; }, -3), -3);
}

// A thread that ends by pthread_exit or by an acted-on cancellation from inside the barrier:
// the unwind passes it, so the code after the barrier never runs and the thread is joined with
// the exit value pthread gives it.
struct EndCase {
    const char *name;
    void (*end)();
};

class ThreadEndThroughTheBarrier : public ::testing::TestWithParam<EndCase> {};

std::atomic<bool> ranPastTheBarrier{false};

void *endInsideTheBarrier(void *argument) {
    auto end = reinterpret_cast<void (*)()>(argument);
    bx::barrier(
        [end] {
            end();
            return true;
        },
        false);
    ranPastTheBarrier = true;
    return nullptr;
}

TEST_P(ThreadEndThroughTheBarrier, PassesTheUnwindOnToPthread) {
    ranPastTheBarrier = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &endInsideTheBarrier,
                             reinterpret_cast<void *>(GetParam().end)),
              0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_FALSE(ranPastTheBarrier.load());
    EXPECT_NE(result, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ThreadEndThroughTheBarrier,
    ::testing::Values(EndCase{"Exit", [] { pthread_exit(reinterpret_cast<void *>(1)); }},
                      EndCase{"Cancel",
                              [] {
                                  pthread_cancel(pthread_self());
                                  pthread_testcancel();
                              }}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

}  // namespace
