// The reader library inside a host that runs its own GLib loop on the default main context: the
// library's devices live in a context of their own, so the host's loop and the library never
// dispatch each other's work, and the host may call the library from its loop's callbacks.
#include <glib.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "fprint/fprint_fixture.h"

namespace bxtest {
namespace {

// What a host does from a callback of its loop: lists, opens, grabs, stops the grab (cancels it
// and waits for it to end) and closes. 0 when every step behaved.
int32_t useTheReader(const std::string &device) {
    AbsDeviceList *list = nullptr;
    int32_t status = ABSEnumerateDevices("usb", &list);
    if (status != 0) {
        return status;
    }
    const bool one = list->count == 1;
    ABSFree(list);
    if (!one) {
        return -100;
    }
    uint32_t connection = 0;
    status = ABSOpen(device.c_str(), &connection);
    if (status != 0) {
        return status;
    }
    {
        GrabRun run;
        run.start(connection, 3);
        status = run.waitForMessage([](uint32_t) { return true; }) ? 0 : -101;
        ABSCancelOperation(connection, 3);
        status = status == 0 && run.waitDone() && run.status() != 0 ? 0 : -102;
    }
    const int32_t closed = ABSClose(connection);
    return status != 0 ? status : closed;
}

// A host thread running a GLib loop on the default main context.
class HostLoop {
  public:
    HostLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
        host_ = std::thread([this] { g_main_loop_run(loop_); });
    }
    ~HostLoop() {
        g_main_loop_quit(loop_);
        host_.join();
        g_main_loop_unref(loop_);
        // The sources the host loop left behind belong to the default context.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    HostLoop(const HostLoop &) = delete;
    HostLoop &operator=(const HostLoop &) = delete;

    // Runs `work` from an idle source of the default context and waits for it: false on a hang.
    // `onHost` tells whether the host's thread dispatched it.
    bool run(const std::function<int32_t()> &work, int32_t &status, bool &onHost) {
        auto call = std::make_shared<Call>();
        std::shared_ptr<Call> *box = nullptr;
        {
            // GLib's hand-off to the dispatching thread is invisible to ThreadSanitizer.
            std::lock_guard<std::mutex> lock(handOff());
            call->work = work;
            call->host = host_.get_id();
            box = new std::shared_ptr<Call>(call);
        }
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                std::shared_ptr<Call> held;
                {
                    std::lock_guard<std::mutex> lock(handOff());
                    held = *static_cast<std::shared_ptr<Call> *>(data);
                }
                Call &c = *held;
                const int32_t result = c.work();
                std::lock_guard<std::mutex> lock(c.mutex);
                c.status = result;
                c.onHost = std::this_thread::get_id() == c.host;
                c.done = true;
                c.changed.notify_all();
                return G_SOURCE_REMOVE;
            },
            box,
            +[](gpointer data) {
                std::lock_guard<std::mutex> lock(handOff());
                delete static_cast<std::shared_ptr<Call> *>(data);
            });
        std::unique_lock<std::mutex> lock(call->mutex);
        if (!call->changed.wait_for(lock, kPatience, [&] { return call->done; })) {
            return false;
        }
        status = call->status;
        onHost = call->onHost;
        return true;
    }

    // Waits until the host's loop owns the default context, i.e. dispatches its own sources.
    bool waitUntilItsOwn() {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            int32_t status = 0;
            bool onHost = false;
            if (!run([] { return 0; }, status, onHost)) {
                return false;
            }
            if (onHost) {
                return true;
            }
        }
        return false;
    }

  private:
    // Orders what the test thread writes before a hand-off with what the host's thread reads.
    static std::mutex &handOff() {
        static std::mutex mutex;  // guards the Call boxes in flight through GLib's idle sources
        return mutex;
    }

    struct Call {
        std::function<int32_t()> work;
        std::thread::id host;
        std::mutex mutex;  // guards the three fields below; the test waits on changed
        std::condition_variable changed;
        bool done = false;
        bool onHost = false;
        int32_t status = 0;
    };

    GMainLoop *const loop_;
    std::thread host_;
};

// The host's loop runs before ABSInitialize.
class HostLoopTest : public FprintTest {
  protected:
    void SetUp() override {
        host_ = std::make_unique<HostLoop>();
        ASSERT_TRUE(host_->waitUntilItsOwn());
        FprintTest::SetUp();
    }

    void TearDown() override {
        FprintTest::TearDown();
        host_.reset();
    }

    std::unique_ptr<HostLoop> host_;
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
    int32_t status = -1;
    bool onHost = false;
    ASSERT_TRUE(host_->run([this] { return useTheReader(device_); }, status, onHost));
    EXPECT_TRUE(onHost);
    EXPECT_EQ(status, 0);
}

// The host starts its loop only after ABSInitialize: the library must not keep the default
// context, or the host's sources would run on the library's thread, where a stop waits forever.
class HostLoopStartedLaterTest : public FprintTest {
  protected:
    void TearDown() override {
        FprintTest::TearDown();
        host_.reset();
    }

    std::unique_ptr<HostLoop> host_;
};

TEST_F(HostLoopStartedLaterTest, TheHostsLoopGetsItsContextAndMayCallTheLibrary) {
    host_ = std::make_unique<HostLoop>();
    ASSERT_TRUE(host_->waitUntilItsOwn()) << "the host's sources never ran on the host's thread";
    int32_t status = -1;
    bool onHost = false;
    ASSERT_TRUE(host_->run([this] { return useTheReader(device_); }, status, onHost));
    EXPECT_TRUE(onHost);
    EXPECT_EQ(status, 0);
}

// ABSInitialize from inside the host's loop, which owns the default context: libfprint's
// enumeration runs right there, nested in that loop, and the library works.
TEST(HostLoopInitializeTest, InitializeAndTerminateFromInsideTheHostsLoop) {
    char pattern[] = "/tmp/bxfprint-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    setenv("FP_VIRTUAL_IMAGE", (folder + "/reader.sock").c_str(), 1);
    setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
    {
        HostLoop host;
        ASSERT_TRUE(host.waitUntilItsOwn());
        int32_t status = -1;
        bool onHost = false;
        ASSERT_TRUE(host.run(
            [] {
                int32_t result = ABSInitialize();
                if (result != 0) {
                    return result;
                }
                AbsDeviceList *list = nullptr;
                result = ABSEnumerateDevices("usb", &list);
                if (result == 0) {
                    result = list->count == 1 ? 0 : -100;
                    ABSFree(list);
                }
                const int32_t ended = ABSTerminate();
                return result != 0 ? result : ended;
            },
            status, onHost))
            << "ABSInitialize inside the host's loop hung";
        EXPECT_TRUE(onHost);
        EXPECT_EQ(status, 0);
    }
    rmdir(folder.c_str());
}

}  // namespace
}  // namespace bxtest
