// The thread wrapper: starting, joining, refusing self-waits, exit values and the destructor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "support/gate.h"
#include "threads/thread.h"

namespace {

using bxtest::Gate;

// A worker whose body is given by the test; it records what the wrapper said on its own thread.
class Worker : public bx::Runnable {
  public:
    explicit Worker(std::function<int32_t()> body) : body_(std::move(body)) {}
    int32_t run() override { return body_(); }

  private:
    std::function<int32_t()> body_;
};

TEST(Thread, JoinOfIdleThreadReturnsAtOnce) {
    Worker worker([] { return 0; });
    bx::Thread never(&worker);
    EXPECT_TRUE(never.join());
    EXPECT_TRUE(never.cancel(5));  // nothing to cancel

    bx::Thread once(&worker);
    ASSERT_TRUE(once.start());
    EXPECT_TRUE(once.join());
    EXPECT_TRUE(once.join());  // already joined
}

TEST(Thread, ExitValueIsRunResult) {
    Worker worker([] { return -42; });
    bx::Thread thread(&worker);
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(thread.exitValue(), -42);
}

TEST(Thread, WorkerThatEndedBeforeJoinIsStillJoined) {
    Gate ended;
    Worker worker([&] {
        ended.open();
        return 7;
    });
    bx::Thread thread(&worker);
    ASSERT_TRUE(thread.start());
    ended.wait();
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(thread.exitValue(), 7);
}

TEST(Thread, RefusesToWaitForItself) {
    bx::Thread *self = nullptr;
    Gate checked;
    std::atomic<bool> joinAnswer{true}, notCurrentAnswer{true}, currentAnswer{false},
        cancelAnswer{true};
    Worker worker([&] {
        joinAnswer = self->join();
        notCurrentAnswer = self->isNotCurrent();
        currentAnswer = self->isCurrent();
        cancelAnswer = self->cancel(1);
        checked.open();
        return 0;
    });
    bx::Thread thread(&worker);
    self = &thread;
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.isNotCurrent());  // on the test's own thread
    checked.wait();                      // the owner joins only after the worker has asked
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(joinAnswer);
    EXPECT_FALSE(notCurrentAnswer);
    EXPECT_TRUE(currentAnswer);
    EXPECT_FALSE(cancelAnswer);
}

TEST(Thread, WorkerRecognizesItselfFromItsFirstInstruction) {
    // The worker asks before pthread_create has necessarily returned to the starter.
    bx::Thread *self = nullptr;
    std::atomic<bool> current{false};
    Worker worker([&] {
        current = self->isCurrent();
        return 0;
    });
    for (int i = 0; i < 50; ++i) {
        bx::Thread thread(&worker);
        self = &thread;
        ASSERT_TRUE(thread.start());
        thread.join();
        ASSERT_TRUE(current) << "iteration " << i;
    }
}

TEST(Thread, JoinedThreadIsNotTakenForALaterOne) {
    Worker worker([] { return 0; });
    bx::Thread thread(&worker);
    ASSERT_TRUE(thread.start());
    thread.join();
    // Thread identities are reused; after join the wrapper holds none.
    std::atomic<bool> current{true};
    Worker other([&] {
        current = thread.isCurrent();
        return 0;
    });
    bx::Thread second(&other);
    ASSERT_TRUE(second.start());
    second.join();
    EXPECT_FALSE(current);
}

TEST(Thread, DestructorOfRunningThreadCancelsAndJoins) {
    // The worker's cancellation unwinds its stack; the last thing the unwind does is to mark it.
    // A destructor that joins returns after that; one that only cancels (or detaches) returns
    // while the unwind still runs, and the unwind's pause makes sure it is still running then.
    std::atomic<bool> unwound{false};
    struct MarkWhenUnwound {
        std::atomic<bool> &unwound;
        ~MarkWhenUnwound() {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            unwound = true;
        }
    };
    Gate running;
    Worker worker([&] {
        MarkWhenUnwound mark{unwound};
        running.open();
        for (;;) {
            bx::actOnPendingCancellation();
            ::pause();  // a cancellation point
        }
        return 0;
    });
    {
        bx::Thread thread(&worker);
        ASSERT_TRUE(thread.start());
        running.wait();
    }  // must not hang
    EXPECT_TRUE(unwound.load()) << "the destructor returned before the thread had ended";
}

TEST(Thread, DestructorOnTheHeldThreadNeitherCancelsNorJoins) {
    Gate started, done;
    std::atomic<bool> survived{false};
    bx::Thread *self = nullptr;
    Worker worker([&] {
        started.wait();  // start() has returned: the wrapper is the worker's to destroy
        delete self;
        survived = true;
        pthread_detach(pthread_self());  // nobody joins it now
        done.open();
        return 0;
    });
    self = new bx::Thread(&worker);
    ASSERT_TRUE(self->start());
    started.open();
    done.wait();
    EXPECT_TRUE(survived);
}

TEST(Thread, CancellationStateCanBeSwitched) {
    std::atomic<bool> wasEnabled{false}, disabledThen{true};
    Worker worker([&] {
        wasEnabled = bx::setThreadCancellation(false);
        disabledThen = bx::setThreadCancellation(true);
        return 0;
    });
    bx::Thread thread(&worker);
    ASSERT_TRUE(thread.start());
    thread.join();
    EXPECT_TRUE(wasEnabled);
    EXPECT_FALSE(disabledThen);
}

}  // namespace
