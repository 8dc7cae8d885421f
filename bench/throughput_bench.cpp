// Images per second reaching the host's ImageCallback through the driver, with the simulator in
// instant mode, against a bare ABSGrab/ABSFree loop per reader in the same process: the ratio of
// each round, after a warm-up round on each side (the first images of a reader are the slow
// ones: the simulator synthesizes its finger).
#include <sched.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bench_support.h"

namespace bxbench {
namespace {

constexpr auto kWarmUp = std::chrono::milliseconds(30);
constexpr auto kWindow = std::chrono::milliseconds(150);
constexpr int kRounds = 8;

struct Rate {
    uint64_t images = 0;
    int64_t ns = 0;
    double perSecond() const { return ns > 0 ? static_cast<double>(images) * 1e9 / ns : 0.0; }
};

// Images counted by the probe over one window, with the producers already running.
Rate measureWindow() {
    std::this_thread::sleep_for(kWarmUp);
    HostProbe &probe = HostProbe::instance();
    const uint64_t before = probe.imagesCounted();
    const int64_t start = nowNs();
    std::this_thread::sleep_for(kWindow);
    const uint64_t after = probe.imagesCounted();
    return Rate{after - before, nowNs() - start};
}

// One thread per reader doing what the capture loop does without the driver: grab, count, free.
Rate bareRound(const std::vector<std::string> &devices) {
    std::atomic<bool> running{true};  // cleared by the benchmark thread to end the loops
    std::vector<std::thread> loops;   // owned and joined by this function
    for (size_t i = 0; i < devices.size(); ++i) {
        loops.emplace_back([&running, &devices, i] {
            uint32_t connection = 0;
            if (ABSOpen(devices[i].c_str(), &connection) != ABS_STATUS_OK) {
                return;
            }
            AbsOperation operation{};
            operation.number = 90000 + static_cast<uint32_t>(i);
            operation.flags = ABS_OPERATION_FLAGS;
            while (running.load(std::memory_order_relaxed)) {
                AbsImage *image = nullptr;
                if (__real_ABSGrab(connection, &operation, ABS_PURPOSE_ENROLL, &image,
                                   ABS_GRAB_FLAGS) == ABS_STATUS_OK &&
                    image != nullptr) {
                    benchmark::DoNotOptimize(absImagePixels(image));
                    HostProbe::countImage();
                    ABSFree(image);
                }
            }
            ABSClose(connection);
        });
    }
    const Rate rate = measureWindow();
    running.store(false);
    for (std::thread &loop : loops) {
        loop.join();
    }
    return rate;
}

Rate driverRound(BxCaptureBase &driver, const std::vector<std::string> &ids) {
    for (const std::string &id : ids) {
        driver.startCapture(id.c_str(), &HostProbe::status, &HostProbe::image, nullptr);
    }
    const Rate rate = measureWindow();
    for (const std::string &id : ids) {
        driver.stopCapture(id.c_str());
    }
    return rate;
}

// Confines the calling thread, and so every thread it creates (bare loops and capture threads
// alike), to the same `count` CPUs for the benchmark's life: both sides then run on the same
// cores, and which cores the scheduler happens to pick stops being part of the ratio.
class PinnedCpus {
  public:
    explicit PinnedCpus(int count) {
        pinned_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        if (!pinned_) {
            return;
        }
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        int taken = 0;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < count; --cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &chosen);
                ++taken;
            }
        }
        pinned_ = sched_setaffinity(0, sizeof chosen, &chosen) == 0;
    }
    ~PinnedCpus() {
        if (pinned_) {
            sched_setaffinity(0, sizeof saved_, &saved_);
        }
    }
    PinnedCpus(const PinnedCpus &) = delete;
    PinnedCpus &operator=(const PinnedCpus &) = delete;

  private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

void runThroughput(benchmark::State &state, BxCaptureBase &driver) {
    const int readers = static_cast<int>(state.range(0));
    const bool tiny = state.range(1) != 0;
    PinnedCpus pinned(readers);
    resetSimulator();
    if (tiny) {
        // The simulator's per-image work shrinks to its bookkeeping, so the driver's own
        // per-image cost weighs as much as it ever can. (With 8 readers the simulator's one
        // mutex then convoys and the bare rate itself swings 2x from run to run.)
        bxsim_set_image_format(1, 1, 500, 500);
    }
    const std::vector<std::string> devices = attachReaders("tp", readers);
    bxsim_set_instant(1);
    std::vector<std::string> ids;
    if (!initializeAndWait(driver, devices.size(), &ids)) {
        state.SkipWithError("driver did not start or plug its readers");
        driver.finalize();
        return;
    }
    Rate bare;
    Rate through;
    std::vector<double> ratios;
    for (auto _ : state) {
        // Alternating rounds, so a change of machine load hits both sides alike.
        for (int round = 0; round <= kRounds; ++round) {
            const Rate b = bareRound(devices);
            const Rate d = driverRound(driver, ids);
            if (round == 0) {
                continue;  // warm-up
            }
            bare.images += b.images;
            bare.ns += b.ns;
            through.images += d.images;
            through.ns += d.ns;
            ratios.push_back(d.perSecond() / b.perSecond());
        }
    }
    driver.finalize();
    resetSimulator();
    state.counters["bare_images_per_s"] = bare.perSecond();
    state.counters["driver_images_per_s"] = through.perSecond();
    state.counters["ratio"] = through.perSecond() / bare.perSecond();
    // Each side's time per image is 1/rate per reader; the difference is the driver's own cost.
    state.counters["driver_ns_per_image"] =
        (1e9 / through.perSecond() - 1e9 / bare.perSecond()) * readers;
    setRounds(state, "round_ratio", ratios);
}

void BM_Throughput(benchmark::State &state) {
    bx::BxCaptureUpek driver;
    runThroughput(state, driver);
}

// The same through the shipped plug-in, loaded as a host loads it.
void BM_ThroughputPlugin(benchmark::State &state) {
    BxCaptureBase *driver = shippedDriver();
    if (driver == nullptr) {
        state.SkipWithError("cannot load the plug-in");
        return;
    }
    runThroughput(state, *driver);
}

BENCHMARK(BM_Throughput)
    ->Name("Throughput")
    ->ArgNames({"readers", "tiny_image"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ThroughputPlugin)
    ->Name("ThroughputPlugin")
    ->ArgNames({"readers", "tiny_image"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({64, 0})
    ->Args({256, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bxbench
