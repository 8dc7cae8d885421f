// A copy of libbsapi.so beside a stand-in helper that breaks the protocol (hostile_helper.cpp):
// every message from the helper is outside input. Each way of breaking it fails the call in
// flight within its bound and ends that helper; the host does not crash, and after ABSTerminate
// no child process and no descriptor is left over.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "fprint/census.h"
#include "reader/bsapi.h"
#include "support/bounds.h"

namespace bxtest {
namespace {

// The copy's calls, looked up by name as a host would.
struct Library {
    decltype(&ABSInitialize) initialize;
    decltype(&ABSTerminate) terminate;
    decltype(&ABSEnumerateDevices) enumerate;
    decltype(&ABSOpen) open;
    decltype(&ABSGrab) grab;
    decltype(&ABSFree) release;
};

const Library &library() {
    static const Library calls = [] {
        void *handle = dlopen(BXTEST_HOSTILE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        auto find = [handle](const char *name) {
            return handle != nullptr ? dlsym(handle, name) : nullptr;
        };
        return Library{
            reinterpret_cast<decltype(&ABSInitialize)>(find("ABSInitialize")),
            reinterpret_cast<decltype(&ABSTerminate)>(find("ABSTerminate")),
            reinterpret_cast<decltype(&ABSEnumerateDevices)>(find("ABSEnumerateDevices")),
            reinterpret_cast<decltype(&ABSOpen)>(find("ABSOpen")),
            reinterpret_cast<decltype(&ABSGrab)>(find("ABSGrab")),
            reinterpret_cast<decltype(&ABSFree)>(find("ABSFree"))};
    }();
    return calls;
}

struct Hostility {
    const char *mode;
    bool duringGrab;  // the fault comes in a grab's reply, after an honest list and open
};

std::ostream &operator<<(std::ostream &out, const Hostility &h) {
    return out << h.mode;
}

class HostileHelper : public ::testing::TestWithParam<Hostility> {};

TEST_P(HostileHelper, TheCallFailsAndNothingIsLeftOver) {
    const Library &abs = library();
    ASSERT_NE(abs.initialize, nullptr);
    setenv("BXTEST_HOSTILE", GetParam().mode, 1);
    // A silent helper is given up on after its reply bound: a device bound plus a liveness bound,
    // 1 s each (scaled for the build); an honest reply takes microseconds.
    const std::string second = std::to_string(scaled(std::chrono::seconds(1)).count() * 1000);
    setenv("BXFPRINT_DEVICE_BOUND_MS", second.c_str(), 1);
    setenv("BXFPRINT_HELPER_BOUND_MS", second.c_str(), 1);
    const auto fdsBefore = descriptors();
    ASSERT_TRUE(children().empty());
    ASSERT_EQ(abs.initialize(), 0);
    AbsDeviceList *list = nullptr;
    const int32_t listed = abs.enumerate("usb", &list);
    if (!GetParam().duringGrab) {
        EXPECT_NE(listed, 0) << "a broken reply was taken for a list";
        EXPECT_EQ(list, nullptr);
    } else {
        ASSERT_EQ(listed, 0);
        ASSERT_EQ(list->count, 1u);
        const std::string device = absDeviceListItem(list, 0);
        abs.release(list);
        uint32_t connection = 0;
        ASSERT_EQ(abs.open(device.c_str(), &connection), 0);
        AbsOperation operation{};
        operation.number = 1;
        AbsImage *image = nullptr;
        EXPECT_NE(abs.grab(connection, &operation, ABS_PURPOSE_ENROLL, &image, ABS_GRAB_FLAGS), 0);
        EXPECT_EQ(image, nullptr);
    }
    EXPECT_EQ(abs.terminate(), 0);
    EXPECT_TRUE(children().empty()) << "the helper was not reaped";
    EXPECT_EQ(describe(descriptors()), describe(fdsBefore)) << "descriptors left over";
    unsetenv("BXFPRINT_DEVICE_BOUND_MS");
    unsetenv("BXFPRINT_HELPER_BOUND_MS");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HostileHelper,
    ::testing::Values(Hostility{"unknown-message", false}, Hostility{"reply-to-nothing", false},
                      Hostility{"too-many-devices", false}, Hostility{"huge-length", false},
                      Hostility{"exit-mid-call", false}, Hostility{"silence", false},
                      Hostility{"oversized-image", true}, Hostility{"pixels-never-come", true}),
    [](const ::testing::TestParamInfo<Hostility> &info) {
        std::string name = info.param.mode;
        for (char &c : name) {
            c = c == '-' ? '_' : c;
        }
        return name;
    });

}  // namespace
}  // namespace bxtest
