// Shared pieces of the simulator benchmarks: the host's callbacks as a probe, the counting
// operator new, and the ABSGrab wrapper that stamps each image's return.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "driver/capture_upek.h"
#include "reader/bsapi.h"
#include "simulator/bxsim.h"

extern "C" int32_t __real_ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                                  AbsImage **image, uint32_t flags);

namespace bxbench {

// What the host's callbacks do with what they get. One probe per process; the driver's
// callbacks carry no user data.
class HostProbe {
  public:
    static HostProbe &instance();

    static void plug(const char *id, int32_t event);
    static void status(const char *id, int32_t event);
    static void image(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                      int32_t horizontalResolution, int32_t verticalResolution);

    // Throughput: images counted per delivering thread (padded slots, no shared counter).
    uint64_t imagesCounted() const;
    static void countImage();

    // Plug events: forgets the past ones, then waits until `count` events 21 have come (false
    // after 10 s); the ids in arrival order.
    void clearPlugs();
    bool waitPlugged(size_t count, std::vector<std::string> *ids);

    // Latency: while armed, the next image stamps its arrival and wakes waitDelivered.
    struct Delivery {
        int64_t grabReturnNs;  // the reader library handed the image over (__wrap_ABSGrab)
        int64_t callbackNs;    // the host's ImageCallback began
    };
    void arm();
    bool waitDelivered(Delivery *delivery);

  private:
    static constexpr int kSlots = 256;
    struct alignas(64) Slot {
        std::atomic<uint64_t> images{0};
    };
    Slot slots_[kSlots];  // each bumped by the one delivering thread that took it, read by any
    std::atomic<int> nextSlot_{0};  // hands out slots, one per delivering thread on its first image

    std::mutex plugMutex_;  // guards plugged_; plugChanged_ with it
    std::condition_variable plugChanged_;
    std::vector<std::string> plugged_;

    std::mutex deliveryMutex_;  // guards armed_, delivered_, arrivalNs_; deliveryChanged_ with it
    std::condition_variable deliveryChanged_;
    // Set with armed_ and cleared by the image that takes it; lets unarmed images skip the lock.
    std::atomic<bool> armedFlag_{false};
    bool armed_ = false;
    bool delivered_ = false;
    Delivery delivery_{};
};

// The stamp __wrap_ABSGrab leaves when a grab on the stamping thread returns an image: read by
// the image callback on the same thread, so a plain thread-local suffices.
int64_t lastGrabReturnNs();
// Turns the stamping on and off (off at start).
void stampGrabs(bool on);

// Live bytes handed out by the replaced global operator new (requested sizes, as the allocator
// rounds them), counted since the process started.
int64_t liveNewBytes();
// The heap in use as the allocator sees it (mallinfo2 uordblks + hblkhd).
int64_t heapInUse();
// VmRSS and VmSize of the process in bytes.
int64_t residentBytes();
int64_t virtualBytes();

// A driver linked into the bench and its readers: attaches `count` readers named "usb:bench:
// <tag>-<i>", initializes the driver, waits for their plug events. Ids in plug order.
std::vector<std::string> attachReaders(const std::string &tag, int count);
bool initializeAndWait(BxCaptureBase &driver, size_t readers, std::vector<std::string> *ids);

// Resets the simulator to an empty, quiet state (no scenario, instant off).
void resetSimulator();

// The driver of the shipped plug-in, loaded with dlopen and taken from getCapPlugins as a host
// does (once; left loaded); null if it cannot be loaded. Its libbsapi.so dependency resolves to
// the simulator this process already has.
BxCaptureBase *shippedDriver();

// Starts a capture on every id; false if one is refused.
bool startAll(BxCaptureBase &driver, const std::vector<std::string> &ids);

// Waits until the grabs parked so far on devices[i] number at least grabs[i] (each a fresh
// ABSGrab waiting for a finger); false after 10 s on one of them.
bool waitParked(const std::vector<std::string> &devices, const std::vector<uint32_t> &grabs);

// The set-up of the benchmarks that watch a driver of the bench's own at rest: `count` readers
// attached (named by `tag`) and plugged, or the benchmark skipped saying why (ready() false).
// The end stops every capture, finalizes the driver and resets the simulator.
class PluggedDriver {
  public:
    PluggedDriver(benchmark::State &state, const char *tag, int count);
    ~PluggedDriver();
    PluggedDriver(const PluggedDriver &) = delete;
    PluggedDriver &operator=(const PluggedDriver &) = delete;

    bool ready() const { return ready_; }
    // Starts a capture on every reader and waits until each one's grab waits for a finger.
    void startAll();
    void stopAll();
    const std::vector<std::string> &ids() const { return ids_; }

  private:
    bx::BxCaptureUpek driver_;
    std::vector<std::string> devices_;
    std::vector<std::string> ids_;
    bool ready_ = false;
};

}  // namespace bxbench
