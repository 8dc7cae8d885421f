// Memory per attached reader and per capturing reader. Registered first of all the benchmarks
// (bench/CMakeLists.txt lists this file first), so no thread has ended before it runs and
// glibc's cache of freed thread stacks is empty: a capture thread's stack is a fresh mapping.
#include <pthread.h>

#include "bench_support.h"

namespace bxbench {
namespace {

constexpr int kMemoryReaders = 1000;
constexpr int kCapturingReaders = 8;

// Bytes a registered reader keeps: live operator new bytes and the allocator's heap in use,
// across the pass that registers 1,000 readers; against the size of the two records it holds.
void BM_MemoryPerAttachedReader(benchmark::State &state) {
    resetSimulator();
    ABSInitialize();
    attachReaders("mem", kMemoryReaders);
    double perReaderNew = 0;
    double perReaderHeap = 0;
    for (auto _ : state) {
        bx::BxCaptureUpek driver;
        const int64_t newBefore = liveNewBytes();
        const int64_t heapBefore = heapInUse();
        driver.runOnePass();
        perReaderNew = static_cast<double>(liveNewBytes() - newBefore) / kMemoryReaders;
        perReaderHeap = static_cast<double>(heapInUse() - heapBefore) / kMemoryReaders;
        bxsim_detach_all();
        driver.runOnePass();
    }
    ABSTerminate();
    resetSimulator();
    state.counters["new_bytes_per_reader"] = perReaderNew;
    state.counters["heap_bytes_per_reader"] = perReaderHeap;
    state.counters["record_bytes"] = sizeof(bx::SensorEntry) + sizeof(bx::BxSensorUpek);
    state.counters["sensor_entry_bytes"] = sizeof(bx::SensorEntry);
    state.counters["sensor_bytes"] = sizeof(bx::BxSensorUpek);
}

// Per capturing reader: heap, resident and virtual growth while 8 readers capture with no finger
// on them (each capture thread parked in its grab).
void BM_MemoryPerCapturingReader(benchmark::State &state) {
    PluggedDriver plugged(state, "cap", kCapturingReaders);
    if (!plugged.ready()) {
        return;
    }
    pthread_attr_t attributes;
    size_t stackSize = 0;
    pthread_attr_init(&attributes);
    pthread_attr_getstacksize(&attributes, &stackSize);
    pthread_attr_destroy(&attributes);
    for (auto _ : state) {
        const int64_t newBefore = liveNewBytes();
        const int64_t heapBefore = heapInUse();
        const int64_t rssBefore = residentBytes();
        const int64_t vmBefore = virtualBytes();
        plugged.startAll();
        const double n = kCapturingReaders;
        state.counters["new_bytes_per_reader"] =
            static_cast<double>(liveNewBytes() - newBefore) / n;
        state.counters["heap_bytes_per_reader"] = static_cast<double>(heapInUse() - heapBefore) / n;
        state.counters["resident_kib_per_reader"] =
            static_cast<double>(residentBytes() - rssBefore) / n / 1024;
        state.counters["virtual_kib_per_reader"] =
            static_cast<double>(virtualBytes() - vmBefore) / n / 1024;
        plugged.stopAll();
    }
    state.counters["default_stack_kib"] = static_cast<double>(stackSize) / 1024;
}

BENCHMARK(BM_MemoryPerAttachedReader)
    ->Name("MemoryPerAttachedReader")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MemoryPerCapturingReader)
    ->Name("MemoryPerCapturingReader")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bxbench
