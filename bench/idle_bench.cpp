// What a driver costs when nothing happens: CPU time of an initialized driver with 8 attached
// readers (idle, or capturing with no finger) while the bench otherwise sleeps.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench_support.h"

namespace bxbench {
namespace {

constexpr int kIdleReaders = 8;

// Unset, unparsable, zero or negative values all end at the fallback, since atof gives 0 for text
// that isn't a number: "2.5" gives 2.5, "abc" or "-1" gives the fallback.
double idleSeconds(const char *variable, double fallback) {
    const char *text = std::getenv(variable);
    const double seconds = text != nullptr ? std::atof(text) : fallback;
    return seconds > 0 ? seconds : fallback;
}

// RUSAGE_SELF sums user and system time over all threads of the process, so work on the driver's
// own threads counts too. The seconds are widened before multiplying: 1 s and 250000 us give
// 1250000000 ns.
int64_t cpuNs() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval &t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_usec) * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// state.range(0): 0 for idle readers, 1 for readers capturing with no finger on them.
void BM_Idle(benchmark::State &state) {
    const bool capturing = state.range(0) != 0;
    const double seconds = capturing ? idleSeconds("BX_BENCH_IDLE_CAPTURING_S", 10)
                                     : idleSeconds("BX_BENCH_IDLE_S", 30);
    PluggedDriver plugged(state, "idle", kIdleReaders);
    if (!plugged.ready()) {
        return;
    }
    if (capturing) {
        plugged.startAll();
    }
    // Keeps the burst of start-up work out of the measured window.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double percent = 0;
    uint32_t passes = 0;
    for (auto _ : state) {
        bxsim_stats before;
        bxsim_get_stats(&before);
        const int64_t cpu = cpuNs();
        const int64_t wall = nowNs();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const int64_t usedNs = cpuNs() - cpu;
        const int64_t wallNs = nowNs() - wall;
        bxsim_stats after;
        bxsim_get_stats(&after);
        // Share of one core, so several busy threads could exceed 100; 30 ms of CPU over 30 s
        // gives 0.1.
        percent = 100.0 * static_cast<double>(usedNs) / static_cast<double>(wallNs);
        // The difference of the two snapshots leaves out enumerations made during start-up.
        passes = after.enumerate_calls - before.enumerate_calls;
        state.counters["cpu_ms"] = static_cast<double>(usedNs) / 1e6;
    }
    state.counters["core_percent"] = percent;
    state.counters["passes"] = passes;
    state.counters["seconds"] = seconds;
}

// One iteration is enough because it already sleeps through the whole window.
BENCHMARK(BM_Idle)
    ->Name("IdleDriver")
    ->ArgName("capturing")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
}  // namespace
}  // namespace bxbench
