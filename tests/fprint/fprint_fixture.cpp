// The libfprint test fixture and its grab runner.
#include "fprint/fprint_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace bxtest {

GrabRun::~GrabRun() {
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (image_ != nullptr) {
        ABSFree(image_);
    }
}

void GrabRun::start(uint32_t connection, uint32_t number, int32_t timeoutMs) {
    operation_.number = number;
    operation_.context = this;
    operation_.callback = &GrabRun::progress;
    operation_.timeout = timeoutMs;
    operation_.flags = ABS_OPERATION_FLAGS;
    thread_ = std::thread([this, connection] {
        AbsImage *image = nullptr;
        const int32_t status =
            ABSGrab(connection, &operation_, ABS_PURPOSE_ENROLL, &image, ABS_GRAB_FLAGS);
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        image_ = image;
        done_ = true;
        changed_.notify_all();
    });
}

void GrabRun::progress(const AbsOperation *operation, uint32_t message, void *) {
    auto *run = static_cast<GrabRun *>(operation->context);
    if (run->onMessage) {
        run->onMessage(operation, message);
    }
    std::lock_guard<std::mutex> lock(run->mutex_);
    run->messages_.push_back(message);
    run->changed_.notify_all();
}

bool GrabRun::waitForMessage(const std::function<bool(uint32_t)> &match) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t seen = 0;
    return changed_.wait_for(lock, kPatience, [&] {
        for (; seen < messages_.size(); ++seen) {
            if (match(messages_[seen])) {
                return true;
            }
        }
        return done_;
    }) && !(done_ && seen == messages_.size());
}

bool GrabRun::waitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done = changed_.wait_for(lock, kPatience, [this] { return done_; });
    lock.unlock();
    if (done && thread_.joinable()) {
        thread_.join();
    }
    return done;
}

int32_t GrabRun::status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

AbsImage *GrabRun::image() {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}

std::vector<uint32_t> GrabRun::messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void FprintTest::SetUp() {
    char pattern[] = "/tmp/bxfprint-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    socket_ = folder_ + "/reader.sock";
    // libfprint reads these when its context is made, i.e. in ABSInitialize.
    setenv("FP_VIRTUAL_IMAGE", socket_.c_str(), 1);
    setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
    ASSERT_EQ(ABSInitialize(), 0);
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
        const size_t length = strnlen(item, ABS_DEVICE_ITEM_SIZE);
        EXPECT_LT(length, ABS_DEVICE_ITEM_SIZE) << "item " << i << " is not NUL-terminated";
        devices.emplace_back(item, length);
    }
    EXPECT_EQ(ABSFree(list), 0);
    return devices;
}

uint32_t FprintTest::openReader() {
    uint32_t connection = 0;
    EXPECT_EQ(ABSOpen(device_.c_str(), &connection), 0);
    EXPECT_TRUE(sensor_.connect(socket_)) << socket_;
    return connection;
}

int32_t FprintTest::terminate() {
    initialized_ = false;
    return ABSTerminate();
}

}  // namespace bxtest
