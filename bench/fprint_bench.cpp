// The libfprint reader library on libfprint's virtual image reader: capture round trip (an image
// written to the reader's socket until ABSGrab returns it, and until the driver's ImageCallback)
// and cancel latency. A program of its own: this libbsapi.so cannot share a process with the
// simulator's.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "driver/capture_upek.h"
#include "fprint/virtual_sensor.h"
#include "reader/bsapi.h"

extern "C" int32_t __real_ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                                  AbsImage **image, uint32_t flags);

namespace bxbench {
namespace {

constexpr auto kPatience = std::chrono::seconds(20);  // reaching it means a hang
constexpr int32_t kWidth = 256;
constexpr int32_t kHeight = 360;
// libfprint's thermal model disables a reader after a few minutes of capture in one context;
// each benchmark makes its own contexts and stays far below that: 4 groups of 10 round trips
// each way, a context per group.
constexpr int kGroups = 4;
constexpr int kGroupRoundTrips = 10;
constexpr int kWarmUp = 3;  // the first captures of a context also set up libfprint's tables
constexpr int kCancels = 100;
// The library's progress message when the reader starts waiting for a finger.
constexpr uint32_t kMessagePlaceFinger = 0x10000001u;

// Counts the place-finger messages of every grab, on whatever thread, and lets the bench wait
// for the next one: the reader is then ready for the image.
class ReadyCounter {
  public:
    void note() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return count_ >= count; });
    }
    uint64_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;  // guards count_; changed_ with it
    std::condition_variable changed_;
    uint64_t count_ = 0;
};

ReadyCounter &ready() {
    static ReadyCounter counter;
    return counter;
}

// The driver's own progress callback, saved by __wrap_ABSGrab for the grab running on this thread
// (the library calls progress back on the grabbing thread).
thread_local AbsProgressCallback forwardedCallback = nullptr;
// Stamped by __wrap_ABSGrab when the grab on this thread returns; read on the same thread.
thread_local int64_t grabReturnNs = 0;

void noteProgress(const AbsOperation *operation, uint32_t message, void *data) {
    if (message == kMessagePlaceFinger) {
        ready().note();
    }
    if (forwardedCallback != nullptr) {
        forwardedCallback(operation, message, data);
    }
}

// One libfprint context with the virtual image reader on a socket in a fresh folder.
class VirtualReader {
  public:
    VirtualReader() {
        char pattern[] = "/tmp/bxbench-fprint-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            folder_ = pattern;
        }
        socket_ = folder_ + "/reader.sock";
        // libfprint reads these when its context is made, i.e. in ABSInitialize.
        setenv("FP_VIRTUAL_IMAGE", socket_.c_str(), 1);
        setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
    }
    ~VirtualReader() {
        sensor_.disconnect();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    VirtualReader(const VirtualReader &) = delete;
    VirtualReader &operator=(const VirtualReader &) = delete;

    bool ok() const { return !folder_.empty(); }
    // The socket exists once the library has opened the reader.
    bool connect() { return sensor_.connect(socket_); }
    bool sendImage(int i) {
        const std::vector<std::vector<unsigned char>> &all = images();
        return sensor_.sendImage(kWidth, kHeight, all[static_cast<size_t>(i) % all.size()]);
    }

  private:
    // Four fingerprints, made once (a finger's master pattern takes a while to compute).
    static const std::vector<std::vector<unsigned char>> &images() {
        static const std::vector<std::vector<unsigned char>> all = [] {
            std::vector<std::vector<unsigned char>> made;
            for (uint32_t seed = 1; seed <= 4; ++seed) {
                made.push_back(bxtest::ridgeImage(kWidth, kHeight, seed));
            }
            return made;
        }();
        return all;
    }

    std::string folder_;
    std::string socket_;
    bxtest::VirtualSensor sensor_;
};

// An ABSGrab on a thread of its own, as the bench's stand-in for a capture thread.
class Grab {
  public:
    Grab(uint32_t connection, uint32_t number) {
        operation_.number = number;
        operation_.flags = ABS_OPERATION_FLAGS;
        thread_ = std::thread([this, connection] {
            AbsImage *image = nullptr;
            const int32_t status =
                ABSGrab(connection, &operation_, ABS_PURPOSE_ENROLL, &image, ABS_GRAB_FLAGS);
            const int64_t returned = grabReturnNs;
            if (image != nullptr) {
                ABSFree(image);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            status_ = status;
            gotImage_ = image != nullptr;
            returnNs_ = returned;
            changed_.notify_all();
        });
    }
    ~Grab() { thread_.join(); }
    Grab(const Grab &) = delete;
    Grab &operator=(const Grab &) = delete;

    // The moment ABSGrab returned; false on a hang.
    bool waitDone(int64_t *returnNs, int32_t *status, bool *gotImage) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool done = changed_.wait_for(lock, kPatience, [this] { return done_; });
        *returnNs = returnNs_;
        *status = status_;
        *gotImage = gotImage_;
        return done;
    }

  private:
    AbsOperation operation_{};
    std::mutex mutex_;  // guards done_, status_, gotImage_, returnNs_; changed_ with it
    std::condition_variable changed_;
    bool done_ = false;
    int32_t status_ = 0;
    bool gotImage_ = false;
    int64_t returnNs_ = 0;
    std::thread
        thread_;  // runs the one ABSGrab; started by the constructor, joined by the destructor
};

// Opens the context's one reader directly through the library; 0 on failure.
uint32_t openOnlyReader(VirtualReader &reader) {
    AbsDeviceList *list = nullptr;
    if (ABSEnumerateDevices("usb", &list) != ABS_STATUS_OK || list == nullptr) {
        return 0;
    }
    std::string device = list->count == 1 ? std::string(absDeviceListItem(list, 0)) : "";
    ABSFree(list);
    uint32_t connection = 0;
    if (device.empty() || ABSOpen(device.c_str(), &connection) != ABS_STATUS_OK ||
        !reader.connect()) {
        return 0;
    }
    return connection;
}

// One group of round trips straight through the library, in a context of its own; false (and
// *error set) when the reader misbehaves.
bool grabGroup(std::vector<double> *roundTrip, std::vector<double> *setup, const char **error) {
    VirtualReader reader;
    if (!reader.ok() || ABSInitialize() != ABS_STATUS_OK) {
        *error = "no libfprint context";
        return false;
    }
    const uint32_t connection = openOnlyReader(reader);
    bool ok = connection != 0;
    *error = ok ? nullptr : "the virtual reader did not open";
    for (int i = 0; ok && i < kWarmUp + kGroupRoundTrips; ++i) {
        const uint64_t readyBefore = ready().count();
        const int64_t called = nowNs();
        Grab grab(connection, static_cast<uint32_t>(i + 1));
        if (!ready().waitFor(readyBefore + 1)) {
            *error = "the reader never asked for a finger";
            ok = false;
            break;
        }
        const int64_t sent = nowNs();
        int64_t returned = 0;
        int32_t status = 0;
        bool gotImage = false;
        if (!reader.sendImage(i) || !grab.waitDone(&returned, &status, &gotImage) ||
            status != ABS_STATUS_OK || !gotImage) {
            *error = "no image came back";
            ok = false;
            break;
        }
        if (i >= kWarmUp) {
            roundTrip->push_back(toUs(returned - sent));
            // Until the reader asks for the finger: what a grab costs before any image.
            setup->push_back(toUs(sent - called));
        }
    }
    if (connection != 0) {
        ABSClose(connection);
    }
    ABSTerminate();
    return ok;
}

// The driver's ImageCallback, taking the stamps of one image at a time.
class ImageProbe {
  public:
    static ImageProbe &instance() {
        static ImageProbe probe;
        return probe;
    }
    static void plug(const char *id, int32_t event) {
        if (event != SENSOR_EVENT_PLUGGED) {
            return;
        }
        ImageProbe &probe = instance();
        std::lock_guard<std::mutex> lock(probe.mutex_);
        probe.plugged_.emplace_back(id);
        probe.changed_.notify_all();
    }
    static void status(const char *, int32_t) {}
    static void image(const char *, int32_t, int32_t, const unsigned char *pixels, int32_t,
                      int32_t) {
        benchmark::DoNotOptimize(pixels);
        const int64_t arrival = nowNs();
        ImageProbe &probe = instance();
        std::lock_guard<std::mutex> lock(probe.mutex_);
        ++probe.images_;
        probe.grabReturnNs_ = grabReturnNs;
        probe.callbackNs_ = arrival;
        probe.changed_.notify_all();
    }

    void clearPlugs() {
        std::lock_guard<std::mutex> lock(mutex_);
        plugged_.clear();
    }
    bool waitPlugged(std::string *id) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kPatience, [&] { return !plugged_.empty(); })) {
            return false;
        }
        *id = plugged_.front();
        return true;
    }
    uint64_t images() {
        std::lock_guard<std::mutex> lock(mutex_);
        return images_;
    }
    bool waitImage(uint64_t count, int64_t *grabReturnNs, int64_t *callbackNs) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool done = changed_.wait_for(lock, kPatience, [&] { return images_ >= count; });
        *grabReturnNs = grabReturnNs_;
        *callbackNs = callbackNs_;
        return done;
    }

  private:
    std::mutex mutex_;  // guards everything below; changed_ with it
    std::condition_variable changed_;
    std::vector<std::string> plugged_;
    uint64_t images_ = 0;
    int64_t grabReturnNs_ = 0;
    int64_t callbackNs_ = 0;
};

// One group of round trips through the driver linked in: initialize, capture on the one reader,
// finalize. The stamps of __wrap_ABSGrab split each into the library's and the driver's part.
bool driverGroup(std::vector<double> *total, std::vector<double> *library,
                 std::vector<double> *driverPart, const char **error) {
    VirtualReader reader;
    ImageProbe &probe = ImageProbe::instance();
    probe.clearPlugs();
    bx::BxCaptureUpek driver;
    std::string id;
    const bool initialized = reader.ok() && driver.initialize(&ImageProbe::plug) == CAP_OK;
    const uint64_t readyBefore = ready().count();
    if (!initialized || !probe.waitPlugged(&id) ||
        driver.startCapture(id.c_str(), &ImageProbe::status, &ImageProbe::image, nullptr) !=
            CAP_OK ||
        !reader.connect()) {
        *error = "the driver did not start capturing on the virtual reader";
        driver.finalize();
        return false;
    }
    bool ok = true;
    *error = nullptr;
    for (int i = 0; i < kWarmUp + kGroupRoundTrips; ++i) {
        // The capture thread is back in its grab and the reader waits for a finger.
        if (!ready().waitFor(readyBefore + static_cast<uint64_t>(i) + 1)) {
            *error = "the reader never asked for a finger";
            ok = false;
            break;
        }
        const uint64_t imagesBefore = probe.images();
        const int64_t sent = nowNs();
        int64_t returned = 0;
        int64_t called = 0;
        if (!reader.sendImage(i) || !probe.waitImage(imagesBefore + 1, &returned, &called)) {
            *error = "no image reached the ImageCallback";
            ok = false;
            break;
        }
        if (i >= kWarmUp) {
            total->push_back(toUs(called - sent));
            library->push_back(toUs(returned - sent));
            driverPart->push_back(toUs(called - returned));
        }
    }
    driver.stopCapture(id.c_str());
    driver.finalize();
    return ok;
}

// Groups straight through the library and through the driver alternate, each in a fresh context,
// so the machine's load and libfprint's state hit both alike.
void BM_FprintRoundTrip(benchmark::State &state) {
    std::vector<double> grab, setup, total, library, driverPart;
    for (auto _ : state) {
        for (int group = 0; group < kGroups; ++group) {
            const char *error = nullptr;
            if (!grabGroup(&grab, &setup, &error) ||
                !driverGroup(&total, &library, &driverPart, &error)) {
                state.SkipWithError(error);
                break;
            }
        }
    }
    setPercentiles(state, "grab", grab);
    state.counters["grab_max_us"] = percentile(grab, 1.0);
    setPercentiles(state, "grab_setup", setup);
    setPercentiles(state, "delivery", total);
    setPercentiles(state, "library", library);
    setPercentiles(state, "driver", driverPart);
    state.counters["delivery_p50_vs_grab"] = percentile(total, 0.5) / percentile(grab, 0.5);
    state.counters["samples"] = static_cast<double>(grab.size());
    keepSamples("fprint_grab_roundtrip_us", grab);
    keepSamples("fprint_delivery_us", total);
}

void BM_FprintCancel(benchmark::State &state) {
    VirtualReader reader;
    if (!reader.ok() || ABSInitialize() != ABS_STATUS_OK) {
        state.SkipWithError("no libfprint context");
        return;
    }
    const uint32_t connection = openOnlyReader(reader);
    WakeFloor floor;
    std::vector<double> cancelled, call, floorUs;
    for (auto _ : state) {
        if (connection == 0) {
            state.SkipWithError("the virtual reader did not open");
            break;
        }
        for (int i = 0; i < kCancels; ++i) {
            const uint32_t number = static_cast<uint32_t>(i + 1);
            const uint64_t readyBefore = ready().count();
            Grab grab(connection, number);
            if (!ready().waitFor(readyBefore + 1)) {
                state.SkipWithError("the reader never asked for a finger");
                break;
            }
            const int64_t asked = nowNs();
            const int32_t cancelStatus = ABSCancelOperation(connection, number);
            const int64_t answered = nowNs();
            int64_t returned = 0;
            int32_t status = 0;
            bool gotImage = false;
            if (cancelStatus != ABS_STATUS_OK || !grab.waitDone(&returned, &status, &gotImage) ||
                status == ABS_STATUS_OK) {
                state.SkipWithError("the cancel did not end the grab");
                break;
            }
            cancelled.push_back(toUs(returned - asked));
            call.push_back(toUs(answered - asked));
            floorUs.push_back(toUs(floor.sampleNs()));
        }
    }
    if (connection != 0) {
        ABSClose(connection);
    }
    ABSTerminate();
    setPercentiles(state, "cancel", cancelled);
    setPercentiles(state, "cancel_call", call);
    setPercentiles(state, "wake_floor", floorUs);
    state.counters["samples"] = static_cast<double>(cancelled.size());
    keepSamples("fprint_cancel_us", cancelled);
    keepSamples("fprint_wake_floor_us", floorUs);
}

BENCHMARK(BM_FprintRoundTrip)
    ->Name("FprintRoundTrip")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FprintCancel)
    ->Name("FprintCancel")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bxbench

// Every ABSGrab of the bench and of the linked driver comes here (--wrap): it learns when the
// reader waits for a finger and stamps the moment the image is handed over, without touching the
// library. The driver's callback gets its own context back, through a copy of its operation.
extern "C" int32_t __wrap_ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                                  AbsImage **image, uint32_t flags) {
    AbsOperation watched = *operation;
    bxbench::forwardedCallback = operation->callback;
    watched.callback = &bxbench::noteProgress;
    const int32_t status = __real_ABSGrab(connection, &watched, purpose, image, flags);
    bxbench::grabReturnNs = bxbench::nowNs();
    return status;
}

int main(int argc, char **argv) {
    // libfprint is silent unless BXFPRINT_DEBUG is set; nothing else to quiet here.
    return bxbench::runMain(argc, argv, nullptr);
}
