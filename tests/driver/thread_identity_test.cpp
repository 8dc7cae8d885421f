// A thread the system creates right after a capture thread was joined may get the very same
// pthread_t. The driver must not take it for the joined thread: neither a wait recorded for the
// old thread nor the old Thread object may make the newcomer's calls look like self-waits.
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "driver_fixture.h"

extern "C" int __real_pthread_join(pthread_t thread, void **result);

namespace bxtest {
namespace {

enum class Probe { None, StartTheStoppingReader, Finalize };

// Shared with the pthread_join wrapper below; guarded by mutex.
std::mutex mutex;
std::condition_variable changed;
Probe armed = Probe::None;
bool probeDone = false;
int32_t probeResult = 1;
bx::BxCaptureUpek *probedDriver = nullptr;
std::string probedId;
pthread_t probeThread{};

void *probe(void *which) {
    const Probe kind = static_cast<Probe>(reinterpret_cast<intptr_t>(which));
    const int32_t result =
        kind == Probe::Finalize
            ? probedDriver->finalize()
            : probedDriver->startCapture(probedId.c_str(), nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    probeResult = result;
    probeDone = true;
    changed.notify_all();
    return nullptr;
}

}  // namespace
}  // namespace bxtest

// Every join in this program comes here (linked with --wrap=pthread_join). When armed, right
// after the capture thread has been joined, a new thread (likely with the joined thread's
// identity) calls into the driver while the stop is still in progress.
extern "C" int __wrap_pthread_join(pthread_t thread, void **result) {
    using namespace bxtest;
    const int joined = __real_pthread_join(thread, result);
    Probe kind = Probe::None;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::swap(kind, armed);
    }
    if (kind != Probe::None) {
        pthread_create(&probeThread, nullptr, &probe,
                       reinterpret_cast<void *>(static_cast<intptr_t>(kind)));
        // A sound driver makes the probe wait for this stop, so this wait runs out; a wrong one
        // answers -10 at once.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(500), [] { return probeDone; });
    }
    return joined;
}

namespace bxtest {
namespace {

class ThreadIdentity : public DriverTest, public ::testing::WithParamInterface<Probe> {};

TEST_P(ThreadIdentity, NewThreadCallingDuringTheStopIsNotTakenForTheJoinedOne) {
    ASSERT_GE(bxsim_attach("usb:0001:0002:identity"), 1);
    ASSERT_EQ(driver().initialize(&Recorder::plug), 0);
    ASSERT_TRUE(waitPlug("", 21));
    const std::string id = plugIds(21).front();  // ids go on across the cases of one process
    ASSERT_EQ(start(id.c_str()), 0);
    ASSERT_EQ(bxsim_wait_grab_waiting("usb:0001:0002:identity", 1, bxtest::hangBoundMs()), 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        probedDriver = &driver();
        probedId = id;
        probeDone = false;
        probeResult = 1;
        armed = GetParam();
    }
    EXPECT_EQ(driver().stopCapture(id.c_str()), 0);
    __real_pthread_join(probeThread, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(probeDone);
    EXPECT_EQ(probeResult, 0) << "a newcomer was refused as if it were the joined thread";
}

INSTANTIATE_TEST_SUITE_P(Probes, ThreadIdentity,
                         ::testing::Values(Probe::StartTheStoppingReader, Probe::Finalize));

}  // namespace
}  // namespace bxtest
