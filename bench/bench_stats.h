// What both benchmark programs share, whichever reader library they link: clocks, percentiles,
// the raw samples file, the condition-variable wake floor and the program's main.
#pragma once

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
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

// A comparison's rounds: after one unmeasured warm-up round on each side, each measured round
// gives one figure (a ratio, a percentile); the median round is the headline, low and high the
// spread. Sets <prefix>_median, <prefix>_low and <prefix>_high.
void setRounds(benchmark::State &state, const std::string &prefix,
               const std::vector<double> &perRound);

// Threads parked each on a condition variable of its own (one mutex for all), as capture threads
// are parked inside ABSGrab. One sample: the time from the waker's call to the woken thread
// running again; the samples take the threads in turn, so with n of them each woken thread has
// been parked while the n - 1 others were woken, as when fingers come on n readers in turn.
class WakeFloor {
  public:
    explicit WakeFloor(size_t threads = 1);
    ~WakeFloor();
    WakeFloor(const WakeFloor &) = delete;
    WakeFloor &operator=(const WakeFloor &) = delete;

    int64_t sampleNs();

  private:
    struct Parked {
        std::condition_variable wake;  // with mutex_: posted moved on, or quit_
        bool waiting = false;
        uint64_t posted = 0;
        uint64_t seen = 0;
        int64_t wokeNs = 0;
        std::thread thread;  // owned by the WakeFloor, joined by its destructor
    };
    void park(Parked &self);

    std::mutex mutex_;  // guards every Parked's fields, quit_ and next_; changed_ with it
    std::condition_variable changed_;  // a parked thread started waiting or woke
    bool quit_ = false;
    std::vector<std::unique_ptr<Parked>> parked_;
    size_t next_ = 0;
};

// The program's main: Google Benchmark's runner plus --bx_samples_out=<file> and the machine's
// state as run context; `beforeRun` (may be null) runs once before the first benchmark.
int runMain(int argc, char **argv, void (*beforeRun)());

}  // namespace bxbench
