// What a synthetic finger costs: one impression (rendered on the grab path, outside the
// simulator's lock) and one master (built once per finger, then cached), against the floor of
// copying the image once, measured in the same rounds.
#include <cstring>
#include <vector>

#include "bench_stats.h"
#include "simulator/fingerprint/fingerprint.h"

namespace bxbench {
namespace {

constexpr int kRounds = 7;
constexpr int kImpressionsPerRound = 20;
constexpr int kMastersPerRound = 3;

bxfp::Format formatOf(const benchmark::State &state) {
    const auto dpi = static_cast<uint32_t>(state.range(0));
    // The same 13 x 18 mm window at every resolution.
    return {dpi * 256 / 500, dpi * 360 / 500, dpi, dpi};
}

// state.range(0): dpi. Figures in milliseconds per impression; the median round is the headline.
void BM_FingerImpression(benchmark::State &state) {
    const bxfp::Format format = formatOf(state);
    const bxfp::Finger finger(1, 0, format, bxfp::Quality::Mixed);
    const size_t pixels = static_cast<size_t>(format.width) * format.height;
    std::vector<unsigned char> image(pixels), copy(pixels);
    std::vector<double> perImpression, perCopy;
    uint32_t n = 0;
    for (auto _ : state) {
        for (int round = 0; round <= kRounds; ++round) {
            int64_t start = nowNs();
            for (int i = 0; i < kImpressionsPerRound; ++i) {
                finger.impression(n++, image.data());
            }
            const int64_t rendered = nowNs() - start;
            start = nowNs();
            for (int i = 0; i < kImpressionsPerRound; ++i) {
                image[static_cast<size_t>(i) % pixels] ^= 1;
                std::memcpy(copy.data(), image.data(), pixels);
                benchmark::DoNotOptimize(copy.data());
            }
            const int64_t copied = nowNs() - start;
            if (round == 0) {
                continue;  // warm-up
            }
            perImpression.push_back(static_cast<double>(rendered) / 1e6 / kImpressionsPerRound);
            perCopy.push_back(static_cast<double>(copied) / 1e6 / kImpressionsPerRound);
        }
    }
    setRounds(state, "impression_ms", perImpression);
    setRounds(state, "memcpy_floor_ms", perCopy);
    state.counters["pixels"] = static_cast<double>(pixels);
}

// state.range(0): dpi (the master itself does not depend on it). Milliseconds per master.
void BM_FingerMaster(benchmark::State &state) {
    const bxfp::Format format = formatOf(state);
    std::vector<double> perMaster;
    uint32_t index = 0;
    for (auto _ : state) {
        for (int round = 0; round <= kRounds; ++round) {
            const int64_t start = nowNs();
            for (int i = 0; i < kMastersPerRound; ++i) {
                const bxfp::Finger finger(1, index++, format, bxfp::Quality::Mixed);
                benchmark::DoNotOptimize(finger.bytes());
            }
            if (round > 0) {
                perMaster.push_back(static_cast<double>(nowNs() - start) / 1e6 / kMastersPerRound);
            }
        }
    }
    setRounds(state, "master_ms", perMaster);
}

BENCHMARK(BM_FingerImpression)
    ->Name("FingerImpression")
    ->ArgNames({"dpi"})
    ->Args({500})
    ->Args({1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerMaster)
    ->Name("FingerMaster")
    ->ArgNames({"dpi"})
    ->Args({500})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bxbench
