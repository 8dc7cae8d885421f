// The probe host, the counting global operator new and the ABSGrab wrapper.
#include "bench_support.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace bxbench {
namespace {

// Owned by the replaced operator new/delete; any thread, relaxed (a total, not an ordering).
std::atomic<int64_t> liveBytes{0};

// Written by __wrap_ABSGrab and read by the image callback, both on the capture thread.
thread_local int64_t grabReturnNs = 0;
// Set by the latency benchmark only (its thread), read by __wrap_ABSGrab: throughput runs skip
// the clock read, which would otherwise be charged to the driver alone.
std::atomic<bool> stampingGrabs{false};

// The kernel gives these fields in kB, so a line "VmRSS: 2048 kB" yields 2048 * 1024 = 2097152.
// The result is -1 when the file does not open or has no such field.
int64_t statusField(const char *name) {
    FILE *file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) {
        return -1;
    }
    char line[256];
    int64_t value = -1;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // The colon check makes the whole field name match, not just a longer name's beginning.
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            value = std::strtoll(line + length + 1, nullptr, 10) * 1024;
            break;
        }
    }
    std::fclose(file);
    return value;
}

}  // namespace

HostProbe &HostProbe::instance() {
    static HostProbe probe;
    return probe;
}

// Only plug events are kept; an unplug does not take its id out again, so the list grows until
// clearPlugs.
void HostProbe::plug(const char *id, int32_t event) {
    if (event != SENSOR_EVENT_PLUGGED) {
        return;
    }
    HostProbe &probe = instance();
    std::lock_guard<std::mutex> lock(probe.plugMutex_);
    probe.plugged_.emplace_back(id);
    probe.plugChanged_.notify_all();
}

void HostProbe::status(const char *, int32_t) {}

void HostProbe::image(const char *, int32_t, int32_t, const unsigned char *pixels, int32_t,
                      int32_t) {
    benchmark::DoNotOptimize(pixels);
    HostProbe &probe = instance();
    if (!probe.armedFlag_.load(std::memory_order_acquire)) {
        countImage();
        return;  // throughput runs neither read the clock nor take the lock
    }
    // Read before the lock, so waiting for the mutex does not count as delivery time.
    const int64_t arrival = nowNs();
    countImage();
    std::lock_guard<std::mutex> lock(probe.deliveryMutex_);
    // Checked again under the lock: two capture threads can both have seen the flag set, and only
    // the first may take the delivery.
    if (probe.armed_) {
        probe.armed_ = false;
        probe.armedFlag_.store(false, std::memory_order_release);
        probe.delivered_ = true;
        // Both stamps belong to this thread's image. The grab stamp is fresh only while stampGrabs
        // is on; otherwise it is the thread's last one, or 0.
        probe.delivery_ = Delivery{lastGrabReturnNs(), arrival};
        probe.deliveryChanged_.notify_all();
    }
}

void HostProbe::countImage() {
    // One slot per delivering thread, taken on its first image.
    thread_local int slot = -1;
    HostProbe &probe = instance();
    if (slot < 0) {
        // With more than 256 delivering threads the slots are shared from 0 again; the atomic add
        // still loses no image.
        slot = probe.nextSlot_.fetch_add(1) % kSlots;
    }
    probe.slots_[slot].images.fetch_add(1, std::memory_order_relaxed);
}

// The slots are read one after another while images may still arrive, so the sum is no exact
// snapshot. It is never set back; a benchmark needs the difference of two readings.
uint64_t HostProbe::imagesCounted() const {
    uint64_t total = 0;
    for (const Slot &slot : slots_) {
        total += slot.images.load(std::memory_order_relaxed);
    }
    return total;
}

void HostProbe::clearPlugs() {
    std::lock_guard<std::mutex> lock(plugMutex_);
    plugged_.clear();
}

bool HostProbe::waitPlugged(size_t count, std::vector<std::string> *ids) {
    std::unique_lock<std::mutex> lock(plugMutex_);
    const bool done = plugChanged_.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return plugged_.size() >= count; });
    // Filled after a timeout too, with the ids that did come.
    if (ids != nullptr) {
        *ids = plugged_;
    }
    return done;
}

// Must come before the image is provoked, as an image that finds the probe unarmed is only
// counted. It also drops an earlier delivery nobody waited for.
void HostProbe::arm() {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    armed_ = true;
    armedFlag_.store(true, std::memory_order_release);
    delivered_ = false;
}

// On a timeout the stamps written out are those of an earlier delivery, or zeros, so the result
// must be checked first.
bool HostProbe::waitDelivered(Delivery *delivery) {
    std::unique_lock<std::mutex> lock(deliveryMutex_);
    const bool done =
        deliveryChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return delivered_; });
    *delivery = delivery_;
    return done;
}

void stampGrabs(bool on) {
    stampingGrabs.store(on);
}

int64_t lastGrabReturnNs() {
    return grabReturnNs;
}

int64_t liveNewBytes() {
    return liveBytes.load(std::memory_order_relaxed);
}

int64_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    // glibc keeps blocks it maps separately out of uordblks; hblkhd adds them, so large buffers
    // count too.
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

int64_t residentBytes() {
    return statusField("VmRSS");
}

int64_t virtualBytes() {
    return statusField("VmSize");
}

// The tag "idle" with count 2 gives usb:0483:2016:bench-idle-0000 and
// usb:0483:2016:bench-idle-0001. The buffer holds tags of up to 38 characters with a four-digit
// index; a longer one would lose digits and with them the difference between readers.
std::vector<std::string> attachReaders(const std::string &tag, int count) {
    std::vector<std::string> devices;
    devices.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char device[64];
        std::snprintf(device, sizeof device, "usb:0483:2016:bench-%s-%04d", tag.c_str(), i);
        bxsim_attach(device);
        devices.emplace_back(device);
    }
    return devices;
}

// The plug list is cleared and the enumeration count read before initialize, so that what the
// driver's start causes is not missed or mixed with earlier events. With 4 enumerations so far, it
// waits for the fifth. If that wait fails, ids stays untouched.
bool initializeAndWait(BxCaptureBase &driver, size_t readers, std::vector<std::string> *ids) {
    HostProbe &probe = HostProbe::instance();
    probe.clearPlugs();
    bxsim_stats stats;
    bxsim_get_stats(&stats);
    if (driver.initialize(&HostProbe::plug) != CAP_OK) {
        return false;
    }
    // The first pass has run once its enumeration has returned and every reader is plugged.
    return bxsim_wait_enumerations(stats.enumerate_calls + 1, 10000) == 0 &&
           probe.waitPlugged(readers, ids);
}

void resetSimulator() {
    bxsim_reset();
    bxsim_set_instant(0);
}

// The static runs the loading once, and a failure is remembered as well: later calls return the
// same null without trying again. RTLD_NOW makes an unresolved function fail in dlopen instead of
// in the middle of a benchmark, and RTLD_LOCAL keeps the plug-in's symbols from serving libraries
// loaded later.
BxCaptureBase *shippedDriver() {
    static BxCaptureBase *const driver = [] {
        void *library = dlopen(BX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        auto getCapPlugins =
            library != nullptr
                ? reinterpret_cast<BxCaptureBase **(*)()>(dlsym(library, "getCapPlugins"))
                : nullptr;
        BxCaptureBase **table = getCapPlugins != nullptr ? getCapPlugins() : nullptr;
        return table != nullptr ? table[0] : nullptr;
    }();
    return driver;
}

// Stops at the first refusal and leaves the captures already started running; stopping them is up
// to the caller.
bool startAll(BxCaptureBase &driver, const std::vector<std::string> &ids) {
    for (const std::string &id : ids) {
        if (driver.startCapture(id.c_str(), &HostProbe::status, &HostProbe::image, nullptr) !=
            CAP_OK) {
            return false;
        }
    }
    return true;
}

// grabs needs an entry for each device. The 10 s count for each device in turn, so the whole wait
// can take longer.
bool waitParked(const std::vector<std::string> &devices, const std::vector<uint32_t> &grabs) {
    for (size_t i = 0; i < devices.size(); ++i) {
        if (bxsim_wait_grab_waiting(devices[i].c_str(), grabs[i], 10000) != 0) {
            return false;
        }
    }
    return true;
}

PluggedDriver::PluggedDriver(benchmark::State &state, const char *tag, int count) {
    // Reset first, so readers and counts of an earlier benchmark do not reach this one; the
    // readers are attached before the driver starts, for its first pass to find them.
    resetSimulator();
    devices_ = attachReaders(tag, count);
    ready_ = initializeAndWait(driver_, devices_.size(), &ids_);
    if (!ready_) {
        state.SkipWithError("driver did not start or plug its readers");
    }
}

// Captures end before the driver is finalized, and the simulator is reset only once the driver no
// longer uses it. This also runs after a failed set-up.
PluggedDriver::~PluggedDriver() {
    stopAll();
    driver_.finalize();
    resetSimulator();
}

void PluggedDriver::startAll() {
    // The namespace is needed: inside the class, the plain name finds this member, which takes no
    // arguments.
    bxbench::startAll(driver_, ids_);
    waitParked(devices_, std::vector<uint32_t>(devices_.size(), 1));
}

void PluggedDriver::stopAll() {
    for (const std::string &id : ids_) {
        driver_.stopCapture(id.c_str());
    }
}

}  // namespace bxbench

// ---- counting global operator new ---------------------------------------------------------
// Replaced for the whole process (the simulator's allocations included), so a delta across a
// driver operation is what a host would pay for it.

namespace {

void *countedAllocate(size_t size) {
    // malloc may return null for size 0, which would look like a failure; operator new must give a
    // real pointer even then.
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (memory != nullptr) {
        bxbench::liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(memory)),
                                     std::memory_order_relaxed);
    }
    return memory;
}

void countedFree(void *memory) {
    if (memory != nullptr) {
        // The size must be read while the block is still allocated. Using the allocator's own
        // figure here and in countedAllocate makes the two cancel out: a request for 20 bytes that
        // got 24 usable ones adds 24 and takes off 24.
        bxbench::liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(memory)),
                                     std::memory_order_relaxed);
        std::free(memory);
    }
}

}  // namespace

void *operator new(size_t size) {
    if (void *memory = countedAllocate(size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void *operator new[](size_t size) {
    // Goes through the single-object form, so the block is counted once and a failure throws
    // there.
    return operator new(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return countedAllocate(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return countedAllocate(size);
}
void operator delete(void *memory) noexcept {
    countedFree(memory);
}
void operator delete[](void *memory) noexcept {
    countedFree(memory);
}
// The size passed in is ignored, because the count was raised by the usable size, which can be
// larger.
void operator delete(void *memory, size_t) noexcept {
    countedFree(memory);
}
void operator delete[](void *memory, size_t) noexcept {
    countedFree(memory);
}
// Called by the language when a constructor throws inside a nothrow new expression.
void operator delete(void *memory, const std::nothrow_t &) noexcept {
    countedFree(memory);
}
void operator delete[](void *memory, const std::nothrow_t &) noexcept {
    countedFree(memory);
}

// ---- the ABSGrab wrapper -----------------------------------------------------------------
// The link redirects every ABSGrab reference of the bench and of bx_core here (--wrap), so the
// moment the reader library hands over an image is known without touching the simulator.

extern "C" int32_t __wrap_ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                                  AbsImage **image, uint32_t flags) {
    const int32_t status = __real_ABSGrab(connection, operation, purpose, image, flags);
    if (bxbench::stampingGrabs.load(std::memory_order_relaxed)) {
        // Taken after the real call has returned, whatever its status, and on the grabbing thread,
        // so several captures do not overwrite each other's stamps.
        bxbench::grabReturnNs = bxbench::nowNs();
    }
    return status;
}
