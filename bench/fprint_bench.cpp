// The libfprint reader library on libfprint's virtual image reader: capture round trip (an image
// written to the reader's socket until ABSGrab returns it, and until the driver's ImageCallback)
// and cancel latency, through the library and its helper process and, as the floor, with
// libfprint driven directly in this process; what an idle helper costs; and how an image crosses
// from the helper (the socket against a shared-memory copy). A program of its own: this
// libbsapi.so cannot share a process with the simulator's.
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "driver/capture_upek.h"
#include "fprint/grab_thread.h"
#include "fprint/helper/backend.h"
#include "fprint/virtual_sensor.h"
#include "fprint/wire/records.h"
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

// A way to the reader: the library (and its helper process), or libfprint driven directly in
// this process by the helper's own backend, which holds nothing of the helper.
class Path {
  public:
    virtual ~Path() = default;
    virtual bool initialize() = 0;
    virtual void terminate() = 0;
    virtual int32_t enumerate(std::vector<std::string> *devices) = 0;
    virtual bool open(const std::string &device, uint32_t *connection) = 0;
    virtual void close(uint32_t connection) = 0;
    virtual int32_t cancel(uint32_t connection, uint32_t number) = 0;
    virtual void startGrab(bxtest::GrabThread &run, uint32_t connection, uint32_t number) = 0;
};

class LibraryPath : public Path {
  public:
    bool initialize() override { return ABSInitialize() == ABS_STATUS_OK; }
    void terminate() override { ABSTerminate(); }
    int32_t enumerate(std::vector<std::string> *devices) override {
        AbsDeviceList *list = nullptr;
        const int32_t status = ABSEnumerateDevices("usb", &list);
        if (status == ABS_STATUS_OK) {
            for (uint32_t i = 0; i < list->count; ++i) {
                devices->emplace_back(absDeviceListItem(list, i));
            }
            ABSFree(list);
        }
        return status;
    }
    bool open(const std::string &device, uint32_t *connection) override {
        return ABSOpen(device.c_str(), connection) == ABS_STATUS_OK;
    }
    void close(uint32_t connection) override { ABSClose(connection); }
    int32_t cancel(uint32_t connection, uint32_t number) override {
        return ABSCancelOperation(connection, number);
    }
    // Through ABSGrab, which __wrap_ABSGrab watches for the place-finger message.
    void startGrab(bxtest::GrabThread &run, uint32_t connection, uint32_t number) override {
        run.start(connection, number);
    }
};

class DirectPath : public Path {
  public:
    bool initialize() override {
        backend_ = std::make_unique<bxfprint::Backend>();
        if (backend_->start() != ABS_STATUS_OK) {
            backend_.release();  // libfprint may still hold it
            return false;
        }
        return true;
    }
    void terminate() override {
        if (backend_ != nullptr && !backend_->stop()) {
            backend_.release();
        }
        backend_.reset();
    }
    int32_t enumerate(std::vector<std::string> *devices) override {
        return backend_->enumerate(*devices);
    }
    bool open(const std::string &device, uint32_t *connection) override {
        return backend_->open(device.c_str(), connection) == ABS_STATUS_OK;
    }
    void close(uint32_t connection) override { backend_->close(connection); }
    int32_t cancel(uint32_t connection, uint32_t number) override {
        return backend_->cancel(connection, number);
    }
    void startGrab(bxtest::GrabThread &run, uint32_t connection, uint32_t number) override {
        run.onMessage = [](const AbsOperation *, uint32_t message) {
            if (message == kMessagePlaceFinger) {
                ready().note();
            }
        };
        // The backend's own grab in ABSGrab's shape, for the grab thread the library's path uses.
        bxfprint::Backend *backend = backend_.get();
        run.start(
            [backend, connection](AbsOperation *operation, AbsImage **image) {
                bxfprint::GrabRequest request;
                request.number = operation->number;
                request.timeoutMs =
                    operation->timeout > 0 ? static_cast<uint32_t>(operation->timeout) : 0u;
                request.onMessage = [operation](uint32_t message) {
                    if (operation->callback != nullptr) {
                        operation->callback(operation, message, nullptr);
                    }
                };
                const bxfprint::GrabReply reply = backend->grab(connection, request);
                *image = reply.image;
                return reply.status;
            },
            [](AbsImage *image) { bxfprint::releaseRecord(image); }, number);
    }

  private:
    std::unique_ptr<bxfprint::Backend> backend_;
};

int64_t stampNs(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Opens the context's one reader; 0 on failure.
uint32_t openOnlyReader(Path &path, VirtualReader &reader) {
    std::vector<std::string> devices;
    if (path.enumerate(&devices) != ABS_STATUS_OK || devices.size() != 1) {
        return 0;
    }
    uint32_t connection = 0;
    if (!path.open(devices[0], &connection) || !reader.connect()) {
        return 0;
    }
    return connection;
}

// One group of round trips through `path`, in a context of its own; false (and *error set) when
// the reader misbehaves.
bool grabGroup(Path &path, std::vector<double> *roundTrip, std::vector<double> *setup,
               const char **error) {
    VirtualReader reader;
    if (!reader.ok() || !path.initialize()) {
        *error = "no libfprint context";
        return false;
    }
    const uint32_t connection = openOnlyReader(path, reader);
    bool ok = connection != 0;
    *error = ok ? nullptr : "the virtual reader did not open";
    for (int i = 0; ok && i < kWarmUp + kGroupRoundTrips; ++i) {
        const uint64_t readyBefore = ready().count();
        const int64_t called = nowNs();
        bxtest::GrabThread grab(kPatience);
        path.startGrab(grab, connection, static_cast<uint32_t>(i + 1));
        if (!ready().waitFor(readyBefore + 1)) {
            *error = "the reader never asked for a finger";
            ok = false;
            break;
        }
        const int64_t sent = nowNs();
        if (!reader.sendImage(i) || !grab.waitDone() || grab.status() != ABS_STATUS_OK ||
            grab.image() == nullptr) {
            *error = "no image came back";
            ok = false;
            break;
        }
        if (i >= kWarmUp) {
            roundTrip->push_back(toUs(stampNs(grab.returnedAt()) - sent));
            // Until the reader asks for the finger: what a grab costs before any image.
            setup->push_back(toUs(sent - called));
        }
    }
    if (connection != 0) {
        path.close(connection);
    }
    path.terminate();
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
    std::vector<double> grab, setup, total, library, driverPart, direct, directSetup;
    LibraryPath helper;
    DirectPath inProcess;
    for (auto _ : state) {
        for (int group = 0; group < kGroups; ++group) {
            const char *error = nullptr;
            if (!grabGroup(inProcess, &direct, &directSetup, &error) ||
                !grabGroup(helper, &grab, &setup, &error) ||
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
    // libfprint in this process, the floor: the helper's path against it.
    setPercentiles(state, "direct", direct);
    setPercentiles(state, "direct_setup", directSetup);
    state.counters["helper_vs_direct_p50"] = percentile(grab, 0.5) / percentile(direct, 0.5);
    state.counters["samples"] = static_cast<double>(grab.size());
    keepSamples("fprint_grab_roundtrip_us", grab);
    keepSamples("fprint_direct_roundtrip_us", direct);
    keepSamples("fprint_delivery_us", total);
}

// What the helpers' sandbox costs a capture: groups through the library with the helpers
// sandboxed and with BXFPRINT_SANDBOX=off (read by each helper at its start) alternate, each in a
// fresh context, so the machine's load and libfprint's state hit both alike.
void BM_FprintSandboxCost(benchmark::State &state) {
    std::vector<double> sandboxed, sandboxedSetup, unsandboxed, unsandboxedSetup;
    LibraryPath helper;
    for (auto _ : state) {
        for (int group = 0; group < kGroups; ++group) {
            const char *error = nullptr;
            setenv("BXFPRINT_SANDBOX", "off", 1);
            const bool plain = grabGroup(helper, &unsandboxed, &unsandboxedSetup, &error);
            unsetenv("BXFPRINT_SANDBOX");
            if (!plain || !grabGroup(helper, &sandboxed, &sandboxedSetup, &error)) {
                state.SkipWithError(error);
                break;
            }
        }
    }
    setPercentiles(state, "sandboxed", sandboxed);
    setPercentiles(state, "unsandboxed", unsandboxed);
    setPercentiles(state, "sandboxed_setup", sandboxedSetup);
    setPercentiles(state, "unsandboxed_setup", unsandboxedSetup);
    state.counters["sandboxed_vs_unsandboxed_p50"] =
        percentile(sandboxed, 0.5) / percentile(unsandboxed, 0.5);
    state.counters["samples"] = static_cast<double>(sandboxed.size());
}

// Rounds of grab then cancel through `path`, in one context; false when the reader misbehaves.
bool cancelRounds(Path &path, int rounds, std::vector<double> *cancelled, std::vector<double> *call,
                  const char **error) {
    VirtualReader reader;
    if (!reader.ok() || !path.initialize()) {
        *error = "no libfprint context";
        return false;
    }
    const uint32_t connection = openOnlyReader(path, reader);
    bool ok = connection != 0;
    *error = ok ? nullptr : "the virtual reader did not open";
    for (int i = 0; ok && i < rounds; ++i) {
        const uint32_t number = static_cast<uint32_t>(i + 1);
        const uint64_t readyBefore = ready().count();
        bxtest::GrabThread grab(kPatience);
        path.startGrab(grab, connection, number);
        if (!ready().waitFor(readyBefore + 1)) {
            *error = "the reader never asked for a finger";
            ok = false;
            break;
        }
        const int64_t asked = nowNs();
        const int32_t cancelStatus = path.cancel(connection, number);
        const int64_t answered = nowNs();
        if (cancelStatus != ABS_STATUS_OK || !grab.waitDone() || grab.status() == ABS_STATUS_OK) {
            *error = "the cancel did not end the grab";
            ok = false;
            break;
        }
        if (i >= kWarmUp) {
            cancelled->push_back(toUs(stampNs(grab.returnedAt()) - asked));
            call->push_back(toUs(answered - asked));
        }
    }
    if (connection != 0) {
        path.close(connection);
    }
    path.terminate();
    return ok;
}

// Groups through the helper and directly alternate, as in the round trip.
void BM_FprintCancel(benchmark::State &state) {
    WakeFloor floor;
    LibraryPath helper;
    DirectPath inProcess;
    std::vector<double> cancelled, call, direct, directCall, floorUs;
    for (auto _ : state) {
        for (int group = 0; group < kGroups; ++group) {
            const char *error = nullptr;
            if (!cancelRounds(inProcess, kWarmUp + kCancels / kGroups, &direct, &directCall,
                              &error) ||
                !cancelRounds(helper, kWarmUp + kCancels / kGroups, &cancelled, &call, &error)) {
                state.SkipWithError(error);
                break;
            }
        }
        for (int i = 0; i < kCancels; ++i) {
            floorUs.push_back(toUs(floor.sampleNs()));
        }
    }
    setPercentiles(state, "cancel", cancelled);
    setPercentiles(state, "cancel_call", call);
    setPercentiles(state, "direct", direct);
    setPercentiles(state, "direct_call", directCall);
    setPercentiles(state, "wake_floor", floorUs);
    state.counters["helper_vs_direct_p50"] = percentile(cancelled, 0.5) / percentile(direct, 0.5);
    state.counters["samples"] = static_cast<double>(cancelled.size());
    keepSamples("fprint_cancel_us", cancelled);
    keepSamples("fprint_direct_cancel_us", direct);
    keepSamples("fprint_wake_floor_us", floorUs);
}

// CPU time of a process in ns: the run time of each of its threads (/proc/PID/task/*/schedstat,
// nanosecond resolution where /proc/PID/stat counts 10 ms ticks).
double cpuNs(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        double ran = 0;
        if (stat >> ran) {
            total += ran;
        }
    }
    return total;
}

// The library's helpers: this process's children, from every thread's list (posix_spawn may run
// on any thread).
std::set<pid_t> helperPids() {
    std::set<pid_t> pids;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid = 0; list >> pid;) {
            pids.insert(pid);
        }
    }
    return pids;
}

// The helper started after `known` were, once it is there (at most 10 s); -1 if none came.
pid_t newHelper(const std::set<pid_t> &known) {
    const int64_t from = nowNs();
    while (nowNs() - from < 10'000'000'000) {
        for (const pid_t pid : helperPids()) {
            if (known.count(pid) == 0) {
                return pid;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// Idle helpers (initialised, reader listed; with Arg 1 the reader open too, so its own helper
// runs beside the listing one): their CPU together over 10 s, as a share of one core, and with
// Arg 1 the reader's own helper's alone, in the same window (the floor is nothing: an idle
// process costs no CPU at all).
void BM_FprintIdleHelper(benchmark::State &state) {
    VirtualReader reader;
    if (!reader.ok() || ABSInitialize() != ABS_STATUS_OK) {
        state.SkipWithError("no libfprint context");
        return;
    }
    uint32_t connection = 0;
    const std::set<pid_t> listers = helperPids();
    if (state.range(0) == 1) {
        LibraryPath path;
        std::vector<std::string> devices;
        if (path.enumerate(&devices) != ABS_STATUS_OK || devices.size() != 1 ||
            !path.open(devices[0], &connection)) {
            ABSTerminate();
            state.SkipWithError("the virtual reader does not open");
            return;
        }
    }
    const std::set<pid_t> pids = helperPids();
    const auto cpu = [&pids](const std::set<pid_t> *leaving) {
        double total = 0;
        for (const pid_t pid : pids) {
            if (leaving == nullptr || leaving->count(pid) == 0) {
                total += cpuNs(pid);
            }
        }
        return total;
    };
    double share = 0;
    double readerShare = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up: the start is done
        const double before = cpu(nullptr);
        const double readerBefore = cpu(&listers);
        const int64_t from = nowNs();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        seconds = static_cast<double>(nowNs() - from) / 1e9;
        share = (cpu(nullptr) - before) / 1e9 / seconds;
        readerShare = (cpu(&listers) - readerBefore) / 1e9 / seconds;
    }
    if (connection != 0) {
        ABSClose(connection);
    }
    ABSTerminate();
    state.counters["helpers"] = static_cast<double>(pids.size());
    state.counters["helper_idle_core_percent"] = 100.0 * share;
    if (state.range(0) == 1) {
        state.counters["reader_helper_idle_core_percent"] = 100.0 * readerShare;
    }
    state.counters["measured_s"] = seconds;
}

// How long a reader is gone when its own helper dies: the reader open, its helper killed
// (SIGKILL), then until the list holds the reader again under its new string (the listing helper
// ran on; the plug-in's monitor would see 20 and 21 at its next pass). Each sample in a context
// of its own, so every kill is a first one. The floor is a context's own start (ABSInitialize,
// which also starts a helper and enumerates).
void BM_FprintHelperRestart(benchmark::State &state) {
    std::vector<double> gone, start;
    for (auto _ : state) {
        for (int round = 0; round < 2 + 10; ++round) {
            VirtualReader reader;
            const int64_t initializing = nowNs();
            if (!reader.ok() || ABSInitialize() != ABS_STATUS_OK) {
                state.SkipWithError("no libfprint context");
                return;
            }
            const int64_t initialized = nowNs();
            LibraryPath path;
            std::vector<std::string> before;
            const std::set<pid_t> lister = helperPids();
            uint32_t connection = 0;
            if (path.enumerate(&before) != ABS_STATUS_OK || before.size() != 1 ||
                lister.size() != 1 || !path.open(before[0], &connection)) {
                ABSTerminate();
                state.SkipWithError("the virtual reader is not listed or does not open");
                return;
            }
            const pid_t pid = newHelper(lister);
            const int64_t killed = nowNs();
            if (pid > 0) {
                kill(pid, SIGKILL);
            }
            int64_t back = 0;
            while (pid > 0 && nowNs() - killed < 20'000'000'000) {
                std::vector<std::string> now;
                if (path.enumerate(&now) == ABS_STATUS_OK && now.size() == 1 &&
                    now[0] != before[0]) {
                    back = nowNs();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            path.close(connection);
            ABSTerminate();
            if (back == 0) {
                state.SkipWithError("the reader did not come back");
                return;
            }
            if (round >= 2) {
                gone.push_back(toUs(back - killed));
                start.push_back(toUs(initialized - initializing));
            }
        }
    }
    setPercentiles(state, "reader_gone", gone);
    setPercentiles(state, "initialize", start);
    state.counters["gone_vs_initialize_p50"] = percentile(gone, 0.5) / percentile(start, 0.5);
    keepSamples("fprint_helper_restart_us", gone);
}

// How an image crosses from the helper: written to a socket pair and read straight into the
// record (what the library does: one copy in the library), against a copy out of memory shared
// with the helper (the other design: one copy too, with no kernel in between). Per image, for
// the virtual reader's 256x360 and the largest image the library takes.
void BM_FprintImageCrossing(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::vector<unsigned char> image(bytes, 0x5a);
    std::vector<unsigned char> record(bytes);
    void *shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    std::memcpy(shared, image.data(), bytes);
    std::vector<double> socketUs, sharedUs;
    for (auto _ : state) {
        for (int round = 0; round < 5 + 50; ++round) {
            // The writer is the helper's side; the reader the library's reader thread.
            std::thread writer([&] {
                size_t sent = 0;
                while (sent < bytes) {
                    const ssize_t n = send(ends[0], image.data() + sent, bytes - sent, 0);
                    if (n <= 0) {
                        return;
                    }
                    sent += static_cast<size_t>(n);
                }
            });
            const int64_t start = nowNs();
            size_t got = 0;
            while (got < bytes) {
                const ssize_t n = recv(ends[1], record.data() + got, bytes - got, 0);
                if (n <= 0) {
                    break;
                }
                got += static_cast<size_t>(n);
            }
            const int64_t mid = nowNs();
            writer.join();
            const int64_t copyStart = nowNs();
            std::memcpy(record.data(), shared, bytes);
            benchmark::DoNotOptimize(record.data());
            const int64_t copyEnd = nowNs();
            if (round >= 5) {
                socketUs.push_back(toUs(mid - start));
                sharedUs.push_back(toUs(copyEnd - copyStart));
            }
        }
    }
    munmap(shared, bytes);
    close(ends[0]);
    close(ends[1]);
    setPercentiles(state, "socket", socketUs);
    setPercentiles(state, "shared_memory", sharedUs);
    state.counters["socket_vs_shared_p50"] = percentile(socketUs, 0.5) / percentile(sharedUs, 0.5);
}

BENCHMARK(BM_FprintRoundTrip)
    ->Name("FprintRoundTrip")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FprintSandboxCost)
    ->Name("FprintSandboxCost")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FprintCancel)
    ->Name("FprintCancel")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FprintIdleHelper)
    ->Name("FprintIdleHelper")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FprintHelperRestart)
    ->Name("FprintHelperRestart")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FprintImageCrossing)
    ->Name("FprintImageCrossing")
    ->Arg(256 * 360)
    ->Arg(2048 * 2048)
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
