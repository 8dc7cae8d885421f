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
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "bxhost/plugin_abi.h"
#include "simulator/bxsim.h"
#include "support/bounds.h"
#include "support/recorder.h"
#include "support/simulator_checks.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *memory, size_t size);
void __libc_free(void *memory);
}

namespace {

// The code ranges whose mallocs may be failed: the loader's and the plug-in's. Written by
// arm() while no failure is armed, read by every allocating thread.
struct Range {
    uintptr_t begin, end;
};
Range ranges[16];
std::atomic<int> rangeCount{0};
std::atomic<uint64_t> failAt{0};  // 0: never; else the eligible malloc to fail
std::atomic<uint64_t> eligible{0};

bool shouldFail(const void *caller) {
    if (failAt.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(caller);
    for (int i = 0; i < rangeCount.load(); ++i) {
        if (address >= ranges[i].begin && address < ranges[i].end) {
            if (eligible.fetch_add(1) + 1 == failAt.load()) {
                errno = ENOMEM;  // as malloc says it has failed
                return true;
            }
            return false;
        }
    }
    return false;
}

int collectRange(dl_phdr_info *info, size_t, void *pluginPath) {
    const char *name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    const bool loader = std::strstr(name, "ld-linux") != nullptr;
    const bool plugin = std::strcmp(name, static_cast<const char *>(pluginPath)) == 0;
    for (int i = 0; (loader || plugin) && i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        const int slot = rangeCount.load();
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0 && slot < 16) {
            ranges[slot] = {info->dlpi_addr + segment.p_vaddr,
                            info->dlpi_addr + segment.p_vaddr + segment.p_memsz};
            rangeCount.store(slot + 1);
        }
    }
    return 0;
}

}  // namespace

// The loader uses the program's malloc once it is running; these forward to glibc's own.
extern "C" __attribute__((visibility("default"))) void *malloc(size_t size) {
    return shouldFail(__builtin_return_address(0)) ? nullptr : __libc_malloc(size);
}
extern "C" __attribute__((visibility("default"))) void *calloc(size_t count, size_t size) {
    return shouldFail(__builtin_return_address(0)) ? nullptr : __libc_calloc(count, size);
}
extern "C" __attribute__((visibility("default"))) void *realloc(void *memory, size_t size) {
    return shouldFail(__builtin_return_address(0)) ? nullptr : __libc_realloc(memory, size);
}
extern "C" __attribute__((visibility("default"))) void free(void *memory) {
    __libc_free(memory);
}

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
    dl_iterate_phdr(&collectRange, const_cast<char *>(BX_PLUGIN_PATH));
    ASSERT_GE(rangeCount.load(), 2) << "the loader's and the plug-in's code not found";

    uint64_t failedRuns = 0;
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("malloc " + std::to_string(nth) + " of the loader or the plug-in fails");
        bxsim_reset();
        Recorder::instance().clear();
        ASSERT_GE(bxsim_attach(kDevice), 1);
        eligible.store(0);
        failAt.store(nth);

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

        const bool injected = eligible.load() >= nth;
        failAt.store(0);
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
