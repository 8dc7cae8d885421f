// finalize right after a failed enumeration, against the finalize of an empty driver (the
// scaling figures of start, stop and finalize are in scale_bench.cpp).
#include <chrono>
#include <thread>

#include "bench_support.h"

namespace bxbench {
namespace {

constexpr int kFinalizeSamples = 20;
// Lets the monitor finish its first pass and park before finalize is timed.
constexpr auto kSettle = std::chrono::milliseconds(2);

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

BENCHMARK(BM_FinalizeAfterFailedEnumeration)
    ->Name("FinalizeAfterFailedEnumeration")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bxbench
