// The libfprint test fixture.
#include "fprint/fprint_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace bxtest {

void FprintTest::SetUp() {
    ASSERT_TRUE(makeVirtualReaderFolder("bxfprint", &folder_, &socket_));
    ASSERT_EQ(ABSInitialize(), 0);
    // Set only once ABSInitialize has succeeded, and before the checks below: gtest runs TearDown
    // even when an ASSERT here fails, and it must then still terminate.
    initialized_ = true;
    const std::vector<std::string> devices = enumerate();
    ASSERT_EQ(devices.size(), 1u);
    device_ = devices[0];
}

void FprintTest::TearDown() {
    sensor_.disconnect();
    if (initialized_) {
        EXPECT_EQ(ABSTerminate(), 0);
    }
    // With an error code the removal reports failure instead of throwing, so a leftover folder
    // fails no test.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> FprintTest::enumerate() {
    AbsDeviceList *list = nullptr;
    std::vector<std::string> devices;
    EXPECT_EQ(ABSEnumerateDevices("usb", &list), 0);
    if (list == nullptr) {
        return devices;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        const char *item = absDeviceListItem(list, i);
        // The bounded length keeps an unterminated item from being read past its slot; it is still
        // copied, cut at ABS_DEVICE_ITEM_SIZE.
        const size_t length = strnlen(item, ABS_DEVICE_ITEM_SIZE);
        EXPECT_LT(length, ABS_DEVICE_ITEM_SIZE) << "item " << i << " is not NUL-terminated";
        devices.emplace_back(item, length);
    }
    // The strings are copies by now, so they outlive the list.
    EXPECT_EQ(ABSFree(list), 0);
    return devices;
}

uint32_t FprintTest::openReader() {
    uint32_t connection = 0;
    // EXPECT, as ASSERT needs a void function; the test runs on after a failure.
    EXPECT_EQ(ABSOpen(device_.c_str(), &connection), 0);
    EXPECT_TRUE(sensor_.connect(socket_)) << socket_;
    return connection;
}

int32_t FprintTest::terminate() {
    // Cleared before the call, so TearDown makes no second one even if this fails.
    initialized_ = false;
    return ABSTerminate();
}

}  // namespace bxtest
