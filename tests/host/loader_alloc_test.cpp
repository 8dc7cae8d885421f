// Allocation failure inside the dynamic loader on the plug-in's behalf: the shipped plug-in,
// loaded with dlopen as a host loads it, is run through one scenario again and again while the
// 1st, 2nd, ... malloc that the loader (ld.so) or the plug-in makes returns null: thread-local
// storage for the plug-in's threads, the thread descriptors of the monitor and capture threads,
// a host thread's first call. The loader turns some of these into a failed pthread_create (which
// the plug-in reports as -8); a lazily allocated thread-local block would instead end the whole
// process ("cannot allocate memory for thread-local data"). Every run must end with the driver
// finalized and the reader library balanced. Built only without sanitizers, whose runtimes own
// malloc.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>

#include "bxhost/plugin_abi.h"
#include "simulator/bxsim.h"
#include "support/bounds.h"
#include "support/malloc_failure.h"
#include "support/recorder.h"
#include "support/simulator_checks.h"

namespace {

// The loader's code and the plug-in's: only their allocations are failed.
bool loaderOrPlugin(const char *path, void *pluginPath) {
    return std::strstr(path, "ld-linux") != nullptr ||
           std::strcmp(path, static_cast<const char *>(pluginPath)) == 0;
}

}  // namespace

namespace bxtest {
namespace {

constexpr const char *kDevice = "usb:0483:2016:loader-alloc";
const auto kBound = hangBound();  // a hang, never a slow machine

struct HostCall {
    bxhost::CaptureDriver *driver;
    std::string id;
    int32_t started = 1, stopped = 1;
    bool imaged = false;
};

// A host thread of its own, so that its first call into the plug-in is a first use there.
void *hostThread(void *argument) {
    HostCall &call = *static_cast<HostCall *>(argument);
    call.started =
        call.driver->startCapture(call.id.c_str(), &Recorder::status, &Recorder::image, nullptr);
    if (call.started == -8) {  // the capture thread's creation failed
        call.started = call.driver->startCapture(call.id.c_str(), &Recorder::status,
                                                 &Recorder::image, nullptr);
    }
    if (call.started == 0) {
        bxsim_wait_grab_waiting(kDevice, 1, bxtest::hangBoundMs());
        bxsim_place_finger(kDevice);
        call.imaged = Recorder::instance().waitForCount(Event::Image, call.id, -1, 1, kBound);
    }
    call.stopped = call.driver->stopCapture(call.id.c_str());
    return nullptr;
}

TEST(LoaderAllocation, EveryLoaderAllocationForThePluginFailsOnceAndTheHostLivesOn) {
    void *handle = dlopen(BX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto entry = reinterpret_cast<bxhost::GetCapPlugins>(dlsym(handle, "getCapPlugins"));
    ASSERT_NE(entry, nullptr);
    bxhost::CaptureDriver *driver = entry()[0];
    ASSERT_NE(driver, nullptr);
    ASSERT_GE(mallocfail::addCode(&loaderOrPlugin, const_cast<char *>(BX_PLUGIN_PATH)), 2)
        << "the loader's and the plug-in's code not found";

    uint64_t failedRuns = 0;
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("malloc " + std::to_string(nth) + " of the loader or the plug-in fails");
        bxsim_reset();
        Recorder::instance().clear();
        ASSERT_GE(bxsim_attach(kDevice), 1);
        mallocfail::arm(nth);

        int32_t initialized = driver->initialize(&Recorder::plug);
        if (initialized == -8) {
            initialized = driver->initialize(&Recorder::plug);
        }
        ASSERT_EQ(initialized, 0);
        ASSERT_TRUE(Recorder::instance().waitForCount(Event::Plug, "", 21, 1, kBound));
        HostCall call{driver, Recorder::instance().events().front().id};
        pthread_t host;
        // The test's own thread may be the one whose creation fails: then it is created again.
        if (pthread_create(&host, nullptr, &hostThread, &call) != 0) {
            ASSERT_EQ(pthread_create(&host, nullptr, &hostThread, &call), 0);
        }
        pthread_join(host, nullptr);
        EXPECT_EQ(call.started, 0);
        EXPECT_TRUE(call.imaged);
        EXPECT_EQ(call.stopped, 0);
        EXPECT_EQ(driver->finalize(), 0);

        const bool injected = mallocfail::failed();
        mallocfail::disarm();
        expectSimulatorBalanced();
        if (::testing::Test::HasFailure() || !injected) {
            break;
        }
        ++failedRuns;
    }
    std::printf("%llu runs, each with one failed allocation of the loader or the plug-in\n",
                static_cast<unsigned long long>(failedRuns));
    EXPECT_GT(failedRuns, 0u) << "no allocation of the loader was reached";
}

}  // namespace
}  // namespace bxtest
