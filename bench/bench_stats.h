// What both benchmark programs share, whichever reader library they link: clocks, percentiles,
// the raw samples file, the condition-variable wake floor and the program's main.
#pragma once

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bxbench {

inline int64_t nowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline double toUs(int64_t ns) {
    return static_cast<double>(ns) / 1000.0;
}

// Sorted copy's value at fraction q (nearest rank).
double percentile(std::vector<double> values, double q);

// Raw samples by name, written to the --bx_samples_out file when the run ends.
void keepSamples(const std::string &name, const std::vector<double> &values);
bool writeSamples(const std::string &path);

// Sets <prefix>_p50_us and <prefix>_p99_us on the state from samples in microseconds.
void setPercentiles(benchmark::State &state, const std::string &prefix,
                    const std::vector<double> &us);

// A thread parked on a condition variable, as a capture thread is parked inside ABSGrab.
// One sample: the time from the waker's call to the parked thread running again.
class WakeFloor {
  public:
    WakeFloor();
    ~WakeFloor();
    WakeFloor(const WakeFloor &) = delete;
    WakeFloor &operator=(const WakeFloor &) = delete;

    int64_t sampleNs();

  private:
    void park();

    std::mutex
        mutex_;  // guards everything below; wake_ (to the parked thread) and changed_ with it
    std::condition_variable wake_;
    std::condition_variable changed_;
    bool quit_ = false;
    bool waiting_ = false;
    uint64_t posted_ = 0;
    uint64_t seen_ = 0;
    int64_t wokeNs_ = 0;
    std::thread thread_;  // the parked thread; owned by the WakeFloor, joined by its destructor
};

// The program's main: Google Benchmark's runner plus --bx_samples_out=<file> and the machine's
// state as run context; `beforeRun` (may be null) runs once before the first benchmark.
int runMain(int argc, char **argv, void (*beforeRun)());

}  // namespace bxbench
