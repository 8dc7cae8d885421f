// Starting and stopping captures and shutting the driver down: startCapture against one thread
// creation, stopCapture against one thread wake plus one join, finalize with 0 to 64 capturing
// readers and right after a failed enumeration.
#include <pthread.h>

#include <chrono>
#include <thread>

#include "bench_support.h"

namespace bxbench {
namespace {

constexpr int kStopSamples = 1000;
constexpr int kFinalizeSamples = 20;
// Lets the monitor finish its first pass and park before finalize is timed.
constexpr auto kSettle = std::chrono::milliseconds(2);

// A thread that parks on a condition variable until told to end: the floor's worker.
struct Parked {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // guards waiting and go
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;  // with mutex: either flag changed
    bool waiting = false;
    bool go = false;

    static void *run(void *self) {
        Parked &parked = *static_cast<Parked *>(self);
        pthread_mutex_lock(&parked.mutex);
        parked.waiting = true;
        pthread_cond_broadcast(&parked.changed);
        while (!parked.go) {
            pthread_cond_wait(&parked.changed, &parked.mutex);
        }
        pthread_mutex_unlock(&parked.mutex);
        return nullptr;
    }
};

struct FloorSample {
    int64_t createNs;
    int64_t wakeJoinNs;
};

// One thread creation (pthread_create with default attributes, as the driver's Thread does),
// then, once it is parked, one wake and one join.
FloorSample threadFloor() {
    Parked parked;
    pthread_t thread;
    const int64_t created = nowNs();
    if (pthread_create(&thread, nullptr, &Parked::run, &parked) != 0) {
        return FloorSample{0, 0};
    }
    const int64_t createNs = nowNs() - created;
    pthread_mutex_lock(&parked.mutex);
    while (!parked.waiting) {
        pthread_cond_wait(&parked.changed, &parked.mutex);
    }
    pthread_mutex_unlock(&parked.mutex);
    const int64_t woken = nowNs();
    pthread_mutex_lock(&parked.mutex);
    parked.go = true;
    pthread_cond_broadcast(&parked.changed);
    pthread_mutex_unlock(&parked.mutex);
    pthread_join(thread, nullptr);
    return FloorSample{createNs, nowNs() - woken};
}

void BM_StartStop(benchmark::State &state) {
    resetSimulator();
    const std::vector<std::string> devices = attachReaders("stop", 1);
    bx::BxCaptureUpek driver;
    std::vector<std::string> ids;
    if (!initializeAndWait(driver, 1, &ids)) {
        state.SkipWithError("driver did not start");
        driver.finalize();
        return;
    }
    const char *id = ids[0].c_str();
    std::vector<double> start, stop, create, wakeJoin;
    for (auto _ : state) {
        for (int i = 0; i < kStopSamples; ++i) {
            const int64_t started = nowNs();
            const int32_t result =
                driver.startCapture(id, &HostProbe::status, &HostProbe::image, nullptr);
            const int64_t startNs = nowNs() - started;
            // The stop then cancels a grab parked for a finger, as on a real reader.
            if (result != CAP_OK ||
                bxsim_wait_grab_waiting(devices[0].c_str(), static_cast<uint32_t>(i + 1), 10000) !=
                    0) {
                state.SkipWithError("capture did not start");
                break;
            }
            const int64_t stopped = nowNs();
            driver.stopCapture(id);
            stop.push_back(toUs(nowNs() - stopped));
            start.push_back(toUs(startNs));
            const FloorSample floor = threadFloor();
            create.push_back(toUs(floor.createNs));
            wakeJoin.push_back(toUs(floor.wakeJoinNs));
        }
    }
    driver.finalize();
    resetSimulator();
    setPercentiles(state, "start", start);
    setPercentiles(state, "create_floor", create);
    setPercentiles(state, "stop", stop);
    setPercentiles(state, "wake_join_floor", wakeJoin);
    state.counters["start_p50_vs_floor"] = percentile(start, 0.5) / percentile(create, 0.5);
    state.counters["stop_p50_vs_floor"] = percentile(stop, 0.5) / percentile(wakeJoin, 0.5);
    state.counters["stop_p99_vs_floor"] = percentile(stop, 0.99) / percentile(wakeJoin, 0.99);
    keepSamples("start_us", start);
    keepSamples("create_floor_us", create);
    keepSamples("stop_us", stop);
    keepSamples("wake_join_floor_us", wakeJoin);
}

// The reader library's and the threads' own part of finalizing n capturing readers: n threads
// parked in ABSGrab, all cancelled, then each joined (each closing its connection first, as a
// capture thread does). `waits` counts the grabs each device has parked so far.
int64_t cancelJoinFloorNs(const std::vector<std::string> &devices, uint32_t &waits) {
    ABSInitialize();
    std::vector<uint32_t> connections(devices.size());
    std::vector<std::thread> grabs;  // owned and joined by this function
    for (size_t i = 0; i < devices.size(); ++i) {
        ABSOpen(devices[i].c_str(), &connections[i]);
        grabs.emplace_back([connection = connections[i], i] {
            AbsOperation operation{};
            operation.number = 70000 + static_cast<uint32_t>(i);
            operation.flags = ABS_OPERATION_FLAGS;
            AbsImage *image = nullptr;
            if (__real_ABSGrab(connection, &operation, ABS_PURPOSE_ENROLL, &image,
                               ABS_GRAB_FLAGS) == ABS_STATUS_OK) {
                ABSFree(image);
            }
            ABSClose(connection);
        });
    }
    ++waits;
    for (const std::string &device : devices) {
        bxsim_wait_grab_waiting(device.c_str(), waits, 10000);
    }
    std::this_thread::sleep_for(kSettle);
    const int64_t started = nowNs();
    for (size_t i = 0; i < devices.size(); ++i) {
        ABSCancelOperation(connections[i], 70000 + static_cast<uint32_t>(i));
    }
    for (std::thread &grab : grabs) {
        grab.join();
    }
    const int64_t ns = nowNs() - started;
    ABSTerminate();
    return ns;
}

void BM_Finalize(benchmark::State &state) {
    const int readers = static_cast<int>(state.range(0));
    resetSimulator();
    const std::vector<std::string> devices = attachReaders("fin", readers);
    std::vector<double> finalize, floor;
    uint32_t waits = 0;
    for (auto _ : state) {
        for (int sample = 0; sample < kFinalizeSamples; ++sample) {
            bx::BxCaptureUpek driver;
            std::vector<std::string> ids;
            if (!initializeAndWait(driver, devices.size(), &ids)) {
                state.SkipWithError("driver did not start or plug its readers");
                break;
            }
            for (const std::string &id : ids) {
                driver.startCapture(id.c_str(), &HostProbe::status, &HostProbe::image, nullptr);
            }
            ++waits;
            for (const std::string &device : devices) {
                bxsim_wait_grab_waiting(device.c_str(), waits, 10000);
            }
            std::this_thread::sleep_for(kSettle);
            const int64_t started = nowNs();
            driver.finalize();
            finalize.push_back(toUs(nowNs() - started));
            floor.push_back(toUs(cancelJoinFloorNs(devices, waits)));
        }
    }
    resetSimulator();
    setPercentiles(state, "finalize", finalize);
    state.counters["finalize_max_us"] = percentile(finalize, 1.0);
    setPercentiles(state, "cancel_join_floor", floor);
    keepSamples("finalize_" + std::to_string(readers) + "_us", finalize);
}

// The monitor's first enumeration fails, so it sits in its back-off wait when finalize comes;
// a normal finalize of an empty driver is sampled alternately as the comparison.
void BM_FinalizeAfterFailedEnumeration(benchmark::State &state) {
    resetSimulator();
    attachReaders("failenum", 8);
    std::vector<double> failed, normal;
    for (auto _ : state) {
        for (int sample = 0; sample < kFinalizeSamples; ++sample) {
            for (bool fail : {true, false}) {
                bx::BxCaptureUpek driver;
                bxsim_stats stats;
                bxsim_get_stats(&stats);
                if (fail) {
                    bxsim_fail(BXSIM_CALL_ENUMERATE, 0, 1, 0);
                } else {
                    bxsim_detach_all();
                }
                if (driver.initialize(&HostProbe::plug) != CAP_OK ||
                    bxsim_wait_enumerations(stats.enumerate_calls + 1, 10000) != 0) {
                    state.SkipWithError("driver did not start");
                    break;
                }
                std::this_thread::sleep_for(kSettle);
                const int64_t started = nowNs();
                driver.finalize();
                (fail ? failed : normal).push_back(toUs(nowNs() - started));
                if (!fail) {
                    attachReaders("failenum", 8);
                }
            }
        }
    }
    resetSimulator();
    setPercentiles(state, "failed_enum_finalize", failed);
    setPercentiles(state, "empty_finalize", normal);
    state.counters["failed_enum_finalize_max_us"] = percentile(failed, 1.0);
    keepSamples("finalize_failed_enumeration_us", failed);
}

BENCHMARK(BM_StartStop)
    ->Name("StartStopCapture")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Finalize)
    ->Name("Finalize")
    ->ArgName("capturing")
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FinalizeAfterFailedEnumeration)
    ->Name("FinalizeAfterFailedEnumeration")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bxbench
