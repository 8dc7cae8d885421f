// The reader library inside a host that runs its own GLib loop on the default main context: the
// library's devices live in a context of their own, so the host's loop and the library never
// dispatch each other's work, and the host may call the library from its loop's callbacks.
#include <glib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "fprint/fprint_fixture.h"

namespace bxtest {
namespace {

class HostLoopTest : public FprintTest {
  protected:
    void SetUp() override {
        loop_ = g_main_loop_new(nullptr, FALSE);
        host_ = std::thread([this] {
            // Tells the test once the loop runs, i.e. once it owns the default context.
            g_idle_add(
                +[](gpointer self) -> gboolean {
                    auto *test = static_cast<HostLoopTest *>(self);
                    std::lock_guard<std::mutex> lock(test->mutex_);
                    test->running_ = true;
                    test->changed_.notify_all();
                    return G_SOURCE_REMOVE;
                },
                this);
            g_main_loop_run(loop_);
        });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ASSERT_TRUE(changed_.wait_for(lock, kPatience, [this] { return running_; }));
        }
        FprintTest::SetUp();
    }

    void TearDown() override {
        FprintTest::TearDown();
        g_main_loop_quit(loop_);
        host_.join();
        g_main_loop_unref(loop_);
        // The sources the host loop left behind belong to the default context.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

  public:  // reached from the loop's callbacks
    const std::string &device() const { return device_; }

    GMainLoop *loop_ = nullptr;
    std::thread host_;
    // Made before the host thread, so the hand-offs through GLib's loop need no other ordering.
    std::mutex mutex_;  // guards the three fields below; the test thread waits on changed_
    std::condition_variable changed_;
    bool running_ = false;
    bool innerDone_ = false;  // a call from inside the loop has returned
    int32_t innerStatus_ = 0;
};

TEST_F(HostLoopTest, CapturesAndCancelsThroughTheHostsLoop) {
    uint32_t connection = openReader();
    {
        GrabRun run;
        run.start(connection, 1);
        ASSERT_TRUE(run.waitForMessage([](uint32_t) { return true; }));
        EXPECT_EQ(ABSCancelOperation(connection, 1), 0);
        ASSERT_TRUE(run.waitDone());
        EXPECT_NE(run.status(), 0);
    }
    GrabRun run;
    run.start(connection, 2);
    const auto pixels = ridgeImage(256, 360, 2);
    ASSERT_TRUE(sensor_.sendImage(256, 360, pixels));
    ASSERT_TRUE(run.waitDone());
    ASSERT_EQ(run.status(), 0);
    ASSERT_NE(run.image(), nullptr);
    EXPECT_EQ(std::memcmp(absImagePixels(run.image()), pixels.data(), pixels.size()), 0);
    EXPECT_EQ(ABSClose(connection), 0);
}

// The host's loop dispatches only the host's sources; calls made from its callbacks work.
TEST_F(HostLoopTest, CallsFromInsideTheHostsLoopWork) {
    g_idle_add(
        +[](gpointer self) -> gboolean {
            auto *test = static_cast<HostLoopTest *>(self);
            AbsDeviceList *list = nullptr;
            int32_t status = ABSEnumerateDevices("usb", &list);
            if (status == 0) {
                status = list->count == 1 ? 0 : -100;
                ABSFree(list);
            }
            uint32_t connection = 0;
            if (status == 0) {
                status = ABSOpen(test->device().c_str(), &connection);
            }
            if (status == 0) {
                // What a stop from a host callback does: cancel a grab and wait for it to end.
                GrabRun run;
                run.start(connection, 3);
                status = run.waitForMessage([](uint32_t) { return true; }) ? 0 : -101;
                ABSCancelOperation(connection, 3);
                status = status == 0 && run.waitDone() && run.status() != 0 ? 0 : -102;
                const int32_t closed = ABSClose(connection);
                status = status != 0 ? status : closed;
            }
            std::lock_guard<std::mutex> lock(test->mutex_);
            test->innerStatus_ = status;
            test->innerDone_ = true;
            test->changed_.notify_all();
            return G_SOURCE_REMOVE;
        },
        this);
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kPatience, [this] { return innerDone_; }));
    EXPECT_EQ(innerStatus_, 0);
}

}  // namespace
}  // namespace bxtest
