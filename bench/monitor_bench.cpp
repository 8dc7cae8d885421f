// The hot-plug monitor's pass (runOnePass on a driver that is not running) with 10 to 10,000
// attached readers in steady state, warm (back to back) and cold (caches flushed before each, as
// for a real pass every 5 s), and passes that add or remove 100 readers at once; each against
// the reader library's own enumerate-and-free of the same list.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bench_support.h"

namespace bxbench {
namespace {

constexpr int kChangeSamples = 20;
constexpr int kChange = 100;
constexpr int kColdRounds = 5;  // measured, after a warm-up round
constexpr int kColdPerRound = 10;

// The reader library's share of a pass: enumerate and free the list, nothing else.
double enumerateUs(int repeats) {
    const int64_t started = nowNs();
    for (int i = 0; i < repeats; ++i) {
        AbsDeviceList *list = nullptr;
        if (ABSEnumerateDevices(bx::BxCaptureUpek::kEnumerationMask, &list) == ABS_STATUS_OK) {
            benchmark::DoNotOptimize(list);
            ABSFree(list);
        }
    }
    return toUs(nowNs() - started) / repeats;
}

// A driver that is not running, over a library the bench initialized, with `readers` registered.
class PassFixture {
  public:
    explicit PassFixture(int readers) {
        resetSimulator();
        ABSInitialize();
        devices_ = attachReaders("mon", readers);
        driver_.runOnePass();
    }
    ~PassFixture() {
        // Unregistering every reader is what frees the entries of a driver that never ran.
        bxsim_detach_all();
        driver_.runOnePass();
        ABSTerminate();
        resetSimulator();
    }
    bx::BxCaptureUpek &driver() { return driver_; }

  private:
    bx::BxCaptureUpek driver_;
    std::vector<std::string> devices_;
};

void BM_PassSteady(benchmark::State &state) {
    const int readers = static_cast<int>(state.range(0));
    PassFixture fixture(readers);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.driver().runOnePass());
    }
    const double library = enumerateUs(readers >= 1000 ? 50 : 500);
    state.counters["library_us"] = library;
    state.counters["readers"] = readers;
    state.SetItemsProcessed(state.iterations() * readers);
}

// Pushes the pass's data out of every cache level: writes and reads back twice the last-level
// cache (at least 64 MiB), then lets the core idle a moment, as between two real passes.
class CacheFlusher {
  public:
    CacheFlusher() {
        const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
        buffer_.assign(std::max<size_t>(64u << 20, llc > 0 ? 2 * static_cast<size_t>(llc) : 0), 1);
    }
    void flush() {
        uint64_t sum = 0;
        for (size_t i = 0; i < buffer_.size(); i += 64) {
            buffer_[i] = static_cast<unsigned char>(buffer_[i] + 1);
            sum += buffer_[i];
        }
        benchmark::DoNotOptimize(sum);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

  private:
    std::vector<unsigned char> buffer_;
};

// Each round alternates cold passes with cold enumerate-and-frees; the round's figure is each
// side's median.
void BM_PassCold(benchmark::State &state) {
    const int readers = static_cast<int>(state.range(0));
    PassFixture fixture(readers);
    CacheFlusher flusher;
    std::vector<double> pass, library, passRounds, ratios;
    for (auto _ : state) {
        for (int round = 0; round <= kColdRounds; ++round) {
            std::vector<double> roundPass, roundLibrary;
            for (int i = 0; i < kColdPerRound; ++i) {
                flusher.flush();
                const int64_t started = nowNs();
                benchmark::DoNotOptimize(fixture.driver().runOnePass());
                roundPass.push_back(toUs(nowNs() - started));
                flusher.flush();
                roundLibrary.push_back(enumerateUs(1));
            }
            if (round == 0) {
                continue;  // warm-up
            }
            passRounds.push_back(percentile(roundPass, 0.5));
            ratios.push_back(percentile(roundPass, 0.5) / percentile(roundLibrary, 0.5));
            pass.insert(pass.end(), roundPass.begin(), roundPass.end());
            library.insert(library.end(), roundLibrary.begin(), roundLibrary.end());
        }
    }
    setPercentiles(state, "pass", pass);
    setPercentiles(state, "library", library);
    setRounds(state, "pass_p50_round", passRounds);
    setRounds(state, "pass_vs_library", ratios);
    state.counters["readers"] = readers;
}

void BM_PassChange(benchmark::State &state) {
    const bool adding = state.range(0) != 0;
    const int base = static_cast<int>(state.range(1));
    PassFixture fixture(base);
    std::vector<double> pass;
    int round = 0;
    for (auto _ : state) {
        for (int sample = 0; sample < kChangeSamples; ++sample) {
            const std::string tag = "chg" + std::to_string(round++);
            if (adding) {
                attachReaders(tag, kChange);
            } else {
                attachReaders(tag, kChange);
                fixture.driver().runOnePass();
                for (int i = 0; i < kChange; ++i) {
                    char device[64];
                    std::snprintf(device, sizeof device, "usb:0483:2016:bench-%s-%04d", tag.c_str(),
                                  i);
                    bxsim_detach(device);
                }
            }
            const int64_t started = nowNs();
            fixture.driver().runOnePass();
            pass.push_back(toUs(nowNs() - started));
            if (adding) {
                for (int i = 0; i < kChange; ++i) {
                    char device[64];
                    std::snprintf(device, sizeof device, "usb:0483:2016:bench-%s-%04d", tag.c_str(),
                                  i);
                    bxsim_detach(device);
                }
                fixture.driver().runOnePass();
            }
        }
    }
    setPercentiles(state, "pass", pass);
    state.counters["library_us"] = enumerateUs(20);
}

BENCHMARK(BM_PassSteady)
    ->Name("MonitorPassSteady")
    ->ArgName("readers")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->MinTime(0.3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassCold)
    ->Name("MonitorPassCold")
    ->ArgName("readers")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PassChange)
    ->Name("MonitorPassChange")
    ->ArgNames({"add", "base"})
    ->Args({1, 1000})
    ->Args({0, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bxbench
