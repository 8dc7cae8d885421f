// A stand-in capture plug-in for bxhost check's tests: one reader (Stand1, Stand2 after the next
// initialize, ...) that keeps the contract, or breaks exactly one rule of it, as BXHOST_CHECK_FAULT
// names:
//   image-without-finger-down  every image comes without its finger-down (11) before it
//   late-callbacks             stopCapture returns before the capture thread has ended, which
//                              delivers images for 400 ms more
//   stop-hangs                 stopCapture on a capturing reader never returns
//   own-stop-hangs             stopCapture from inside the reader's own callback never returns
//   finalize-hangs             finalize never returns
//   wrong-code                 a second startCapture answers 0, not -11
//   ghost                      event 21 names an id that every call then answers -4 for
// With BXHOST_CHECK_REPLUG_DIR=DIR, its monitor unplugs the reader (event 20) when a file
// DIR/unplug appears and attaches it again under a new id (event 21) when DIR/plug does, removing
// each file as it acts: a test plays the person who answers bxhost check --interactive.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bxhost/plugin_abi.h"

namespace {

using namespace bxhost;

constexpr int32_t kSide = 64;
constexpr int32_t kDpi = 500;
// How long a late-callbacks capture goes on once stopCapture has returned: long against the
// moment the host's thread takes to note the return, short against bxhost check's 1 s watch, so
// that its callbacks fall inside the watch, and its last triple is whole, however busy the
// machine.
constexpr std::chrono::milliseconds kLateFor{400};

bool fault(const char *name) {
    const char *text = std::getenv("BXHOST_CHECK_FAULT");
    return text != nullptr && std::strcmp(text, name) == 0;
}

class StandInDriver final : public CaptureDriver {
  public:
    int32_t startCapture(const char *id, StatusCallback status, ImageCallback image,
                         void *) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!known(id)) {
            return kSensorNotFound;
        }
        if (capturing_) {
            return fault("wrong-code") ? kOk : kAlreadyCapturing;
        }
        capturing_ = true;
        capture_ = std::thread([this, id = id_, status, image] { capture(id, status, image); });
        captureId_ = capture_.get_id();
        return kOk;
    }
    int32_t stopCapture(const char *id) override {
        std::thread ending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!known(id)) {
                return kSensorNotFound;
            }
            if (!capturing_) {
                return kNotCapturing;
            }
            if (captureId_ == std::this_thread::get_id()) {
                if (fault("own-stop-hangs")) {
                    for (;;) {
                        pause();
                    }
                }
                return kOwnThread;
            }
            if (fault("stop-hangs")) {
                for (;;) {
                    pause();  // never returns: bxhost must give up on this call
                }
            }
            capturing_ = false;
            ending = std::move(capture_);
        }
        if (fault("late-callbacks")) {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_.push_back(std::move(ending));  // joined by finalize, not here
            return kOk;
        }
        ending.join();
        return kOk;
    }
    int32_t initialize(PlugCallback plug) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) {
            return kAlreadyInitialized;
        }
        running_ = true;
        id_ = "Stand" + std::to_string(++counter_);
        const std::string announced = fault("ghost") ? "Ghost" + std::to_string(counter_) : id_;
        present_ = true;
        stopping_ = false;
        monitor_ = std::thread([this, plug, announced] { monitor(plug, announced); });
        return kOk;
    }
    int32_t finalize() override {
        std::thread monitor;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) {
                return kNotInitialized;
            }
            if (captureId_ == std::this_thread::get_id() && capturing_) {
                return kOwnThread;
            }
            if (fault("finalize-hangs")) {
                for (;;) {
                    pause();
                }
            }
            monitor = std::move(monitor_);
            stopping_ = true;
        }
        monitor.join();
        stopCapture(id_.c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread &thread : ended_) {
            thread.join();
        }
        ended_.clear();
        running_ = false;
        return kOk;
    }
    const char *getName() override { return "Stand"; }
    int32_t optionalOperation1(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation2(const char *id) override { return optional(id); }
    int32_t optionalOperation3(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation4(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation5(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation6(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation7(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation8(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation9(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation10(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation11(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation12(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation13(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation14(const char *id, int32_t) override { return optional(id); }
    int32_t optionalOperation15(const char *id, int32_t, int32_t) override { return optional(id); }
    int32_t optionalOperation16(const char *id, int32_t, int32_t) override { return optional(id); }

  private:
    // Under mutex_.
    bool known(const char *id) const { return running_ && present_ && id != nullptr && id_ == id; }

    // Announces the reader, then (with BXHOST_CHECK_REPLUG_DIR) acts on the files that ask for an
    // unplug or a plug, until finalize.
    void monitor(PlugCallback plug, const std::string &announced) {
        if (plug != nullptr) {
            plug(announced.c_str(), kPlugged);
        }
        const char *folder = std::getenv("BXHOST_CHECK_REPLUG_DIR");
        if (folder == nullptr) {
            return;
        }
        const std::string unplugFile = std::string(folder) + "/unplug";
        const std::string plugFile = std::string(folder) + "/plug";
        for (;;) {
            std::string id;
            bool present = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) {
                    return;
                }
                id = id_;
                present = present_;
            }
            if (present && unlink(unplugFile.c_str()) == 0) {
                // Findable during its event 20, as the contract has it; then gone.
                if (plug != nullptr) {
                    plug(id.c_str(), kUnplugged);
                }
                std::thread ending;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    present_ = false;
                    if (capturing_) {
                        capturing_ = false;
                        ending = std::move(capture_);
                    }
                }
                if (ending.joinable()) {
                    ending.join();
                }
            } else if (!present && unlink(plugFile.c_str()) == 0) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    id_ = "Stand" + std::to_string(++counter_);
                    present_ = true;
                    id = id_;
                }
                if (plug != nullptr) {
                    plug(id.c_str(), kPlugged);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int32_t optional(const char *id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return known(id) ? kNotSupported : kSensorNotFound;
    }

    void capture(const std::string &id, StatusCallback status, ImageCallback image) {
        std::vector<unsigned char> pixels(kSide * kSide);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<unsigned char>(i % 251);
        }
        std::optional<std::chrono::steady_clock::time_point> lateUntil;
        auto goesOn = [&] {
            if (capturing_) {
                return true;
            }
            if (!fault("late-callbacks")) {
                return false;
            }
            if (!lateUntil) {
                lateUntil = std::chrono::steady_clock::now() + kLateFor;
            }
            return std::chrono::steady_clock::now() < *lateUntil;
        };
        while (goesOn()) {
            if (!fault("image-without-finger-down")) {
                status(id.c_str(), kFingerDown);
            }
            image(id.c_str(), kSide, kSide, pixels.data(), kDpi, kDpi);
            status(id.c_str(), kFingerUp);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::mutex mutex_;  // guards everything below but capturing_, and no callback runs under it
    bool running_ = false;
    int counter_ = 0;                     // ids never come twice in a process
    std::string id_;                      // the one reader's id while running
    bool present_ = false;                // the reader is attached (cleared by an unplug)
    bool stopping_ = false;               // set by finalize: the monitor ends
    std::atomic<bool> capturing_{false};  // set by start, cleared by stop; read by capture()
    std::thread capture_;                 // owned; joined by stopCapture
    std::thread::id captureId_;           // the capture thread, for the -10 refusals
    std::vector<std::thread> ended_;      // late-callbacks: stopped captures, joined by finalize
    std::thread monitor_;                 // owned; started by initialize, joined by finalize
};

StandInDriver *driver = new StandInDriver;  // lives as long as the process, like a real one's
CaptureDriver *table[2] = {driver, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) CaptureDriver **getCapPlugins() {
    return table;
}
