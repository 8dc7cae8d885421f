// Allocation failure inside the libfprint reader library: one scenario (initialise, list, open,
// capture, cancel, close, terminate) is run again and again while the 1st, 2nd, ... operator new
// or malloc that the library's own code makes fails, on the calling threads and on its backend
// thread alike. No exception may leave an ABS call (the process would end in std::terminate), no
// call may hang, and once failures stop the library must work as before. Built only without
// sanitizers, whose runtimes own malloc and operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fprint/fprint_fixture.h"
#include "support/bounds.h"
#include "support/malloc_failure.h"
#include "support/watchdog.h"

extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *memory);
}

namespace {

// The library's code: only its allocations are failed (GLib's own abort on failure by design).
int libraryRanges = 0;  // written once, before any failure is armed

bool theLibrary(const char *path, void *) {
    return std::strstr(path, "/fprint/libbsapi.so") != nullptr;
}

void *allocateOrThrow(size_t size, const void *caller) {
    void *memory =
        bxtest::mallocfail::shouldFail(caller) ? nullptr : __libc_malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

void *operator new(size_t size) {
    return allocateOrThrow(size, __builtin_return_address(0));
}
void *operator new[](size_t size) {
    return allocateOrThrow(size, __builtin_return_address(0));
}
void operator delete(void *memory) noexcept {
    __libc_free(memory);
}
void operator delete[](void *memory) noexcept {
    __libc_free(memory);
}
void operator delete(void *memory, size_t) noexcept {
    __libc_free(memory);
}
void operator delete[](void *memory, size_t) noexcept {
    __libc_free(memory);
}

namespace bxtest {
namespace {

constexpr int32_t kWidth = 256;
constexpr int32_t kHeight = 360;
// Far more allocations than one scenario makes: reaching it means the sweep never ends.
constexpr uint64_t kMostAllocations = 5000;

class FprintAllocation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A cancel whose request was lost to a failure ends its grab after this bound.
        setenv("BXFPRINT_DEVICE_BOUND_MS", "1000", 1);
        setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
        libraryRanges = mallocfail::addCode(&theLibrary, nullptr);
    }

    void SetUp() override {
        ASSERT_TRUE(makeVirtualReaderFolder("bxfprint-alloc", &folder_, &socket_));
    }

    void TearDown() override {
        mallocfail::disarm();
        unlink(socket_.c_str());
        rmdir(folder_.c_str());
    }

    // The whole scenario; every call may fail (the failure under test), none may hang. True
    // when each step succeeded and the image came through.
    bool scenario() {
        bool whole = false;
        if (ABSInitialize() != 0) {
            return false;
        }
        AbsDeviceList *list = nullptr;
        std::string device;
        if (ABSEnumerateDevices("usb", &list) == 0) {
            if (list->count == 1) {
                device = absDeviceListItem(list, 0);
            }
            EXPECT_EQ(ABSFree(list), 0);
        }
        uint32_t connection = 0;
        if (!device.empty() && ABSOpen(device.c_str(), &connection) == 0) {
            VirtualSensor sensor;
            const bool connected = sensor.connect(socket_);
            bool captured = false;
            {
                GrabRun run;
                run.start(connection, 1);
                const auto pixels = ridgeImage(kWidth, kHeight, 1);
                if (connected) {
                    sensor.sendImage(kWidth, kHeight, pixels);
                }
                EXPECT_TRUE(run.waitDone()) << "a grab hung";
                captured =
                    run.status() == 0 && run.image() != nullptr &&
                    std::memcmp(absImagePixels(run.image()), pixels.data(), pixels.size()) == 0;
            }
            bool cancelled = false;
            {
                GrabRun run;
                run.start(connection, 2);
                run.waitForMessage([](uint32_t) { return true; });
                const int32_t status = ABSCancelOperation(connection, 2);
                EXPECT_TRUE(run.waitDone()) << "a cancelled grab hung";
                cancelled = status == 0 && run.status() != 0;
            }
            const int32_t closed = ABSClose(connection);
            sensor.disconnect();
            whole = captured && cancelled && closed == 0;
        }
        EXPECT_EQ(ABSTerminate(), 0) << "the terminate after a failed allocation failed";
        return whole;
    }

    std::string folder_, socket_;
};

TEST_F(FprintAllocation, EveryAllocationOfTheLibraryFailsOnceAndNoCallThrowsOrHangs) {
    ASSERT_GT(libraryRanges, 0) << "the library's code was not found";
    ASSERT_TRUE(scenario()) << "the scenario fails without any failed allocation";
    uint64_t nth = 1;
    for (; nth <= kMostAllocations; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of the library fails");
        // A hang is one scenario outliving its bound, not a sweep that a busy machine stretches
        // (each scenario starts two helpers, each enumerating).
        armWatchdog(scaled(std::chrono::seconds(120)));
        mallocfail::arm(nth);
        scenario();
        mallocfail::disarm();
        if (HasFailure()) {
            break;
        }
        if (!mallocfail::failed()) {
            break;  // the scenario made fewer allocations: every one has failed once
        }
        // Whatever one failure broke, the next use of the library works again.
        ASSERT_TRUE(scenario()) << "the library did not recover";
    }
    RecordProperty("allocationsFailed", static_cast<int>(nth - 1));
    EXPECT_LT(nth, kMostAllocations) << "the sweep did not end";
    EXPECT_GT(nth, 10u) << "hardly any allocation was failed";
}

}  // namespace
}  // namespace bxtest
