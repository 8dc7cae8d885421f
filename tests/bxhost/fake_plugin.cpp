// A stand-in capture plug-in for bxhost's tests: reports one reader, Fake1, and delivers small
// images at once, or fails where BXHOST_FAKE says, so that bxhost's error paths and its capture
// pipeline can be checked without the real plug-in and its reader library.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bxhost/plugin_abi.h"

namespace {

using namespace bxhost;

// The fake's image: 8 x 4 pixels at 1000 dpi, each pixel's value its index times 7.
constexpr int32_t kWidth = 8;
constexpr int32_t kHeight = 4;
constexpr int32_t kDpi = 1000;

std::string mode() {
    const char *text = std::getenv("BXHOST_FAKE");
    return text != nullptr ? text : "images";
}

// In modes "slow-init", "slow-stop" and "slow-finalize" (a monitor pass inside an enumeration
// that never ends), that call stands for a reader library waiting on a helper that trickles or
// never answers: it says on standard output that it has begun, then
// takes this long, calling back all the while.
constexpr std::chrono::seconds kSlowCall{10};

void slowCall(const char *name) {
    const std::string line = std::string(name) + " under way\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0) {
        return;
    }
    std::this_thread::sleep_for(kSlowCall);
}

// The reader's id: Fake1, or in mode "odd-id" one that would climb out of a folder if it were
// used in a file name as it is.
const char *readerId() {
    static const std::string id = mode() == "odd-id" ? "../.Fa ke/1" : "Fake1";
    return id.c_str();
}

class FakeDriver final : public CaptureDriver {
  public:
    int32_t startCapture(const char *id, StatusCallback status, ImageCallback image,
                         void *) override {
        if (id == nullptr || std::strcmp(id, readerId()) != 0) {
            return kSensorNotFound;
        }
        if (mode() == "open-fails") {
            return kOpenFailed;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (capturing_) {
            return kAlreadyCapturing;
        }
        capturing_ = true;
        {
            std::lock_guard<std::mutex> began(beganMutex_);
            began_ = false;
        }
        capture_ = std::thread([this, status, image] { capture(status, image); });
        // Returns only once the capture thread is calling back: a host must cope with a
        // capture's first events coming before its startCapture has returned.
        std::unique_lock<std::mutex> began(beganMutex_);
        beganChanged_.wait_for(began, std::chrono::seconds(10), [this] { return began_; });
        return kOk;
    }
    int32_t stopCapture(const char *id) override {
        if (id == nullptr || std::strcmp(id, readerId()) != 0) {
            return kSensorNotFound;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!capturing_) {
            return kNotCapturing;
        }
        if (capture_.get_id() == std::this_thread::get_id()) {
            return kOwnThread;
        }
        if (mode() == "slow-stop") {
            slowCall("stopCapture");
        }
        capturing_ = false;
        capture_.join();
        return kOk;
    }
    int32_t initialize(PlugCallback plug) override {
        if (mode() == "init-fails") {
            return kStartFailed;
        }
        if (mode() == "slow-init") {
            slowCall("initialize");
        }
        if (monitor_.joinable()) {
            return kAlreadyInitialized;
        }
        monitor_ = std::thread([plug] { plug(readerId(), kPlugged); });
        return kOk;
    }
    int32_t finalize() override {
        if (!monitor_.joinable()) {
            return kNotInitialized;
        }
        if (mode() == "slow-finalize") {
            slowCall("finalize");
        }
        monitor_.join();
        stopCapture(readerId());
        return kOk;
    }
    const char *getName() override { return "Fake"; }
    int32_t optionalOperation1(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation2(const char *) override { return kNotSupported; }
    int32_t optionalOperation3(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation4(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation5(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation6(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation7(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation8(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation9(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation10(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation11(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation12(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation13(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation14(const char *, int32_t) override { return kNotSupported; }
    int32_t optionalOperation15(const char *, int32_t, int32_t) override { return kNotSupported; }
    int32_t optionalOperation16(const char *, int32_t, int32_t) override { return kNotSupported; }

  private:
    void capture(StatusCallback status, ImageCallback image) {
        unsigned char pixels[kWidth * kHeight];
        for (int i = 0; i < kWidth * kHeight; ++i) {
            pixels[i] = static_cast<unsigned char>(i * 7);
        }
        {
            std::lock_guard<std::mutex> began(beganMutex_);
            began_ = true;
        }
        beganChanged_.notify_all();
        while (capturing_) {
            status(readerId(), kFingerDown);
            image(readerId(), kWidth, kHeight, pixels, kDpi, kDpi);
            status(readerId(), kFingerUp);
            // A finger every few milliseconds: fast, but not a flood of output.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::mutex mutex_;       // guards capture_ for start and stop
    std::mutex beganMutex_;  // guards began_; startCapture waits on beganChanged_
    std::condition_variable beganChanged_;
    bool began_ = false;  // the capture thread is about to call back for the first time
    std::atomic<bool> capturing_{false};  // written by start/stop, read by the capture loop
    std::thread capture_;                 // owned; joined by stopCapture
    std::thread monitor_;                 // owned; started by initialize, joined by finalize
};

FakeDriver *driver = new FakeDriver;  // lives as long as the process, like a real plug-in's
CaptureDriver *table[2] = {nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) CaptureDriver **getCapPlugins() {
    table[0] = mode() == "empty" ? nullptr : driver;
    return table;
}
