// The hot-plug monitor's pass (runOnePass on a driver that is not running) with 10 to 1,000
// attached readers in steady state, and passes that add or remove 100 readers at once; each
// against the reader library's own enumerate-and-free of the same list.
#include <chrono>

#include "bench_support.h"

namespace bxbench {
namespace {

constexpr int kChangeSamples = 20;
constexpr int kChange = 100;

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
    ->MinTime(0.3)
    ->Unit(benchmark::kMicrosecond);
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
