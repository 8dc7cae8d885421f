// Percentiles, the samples file, the wake floor and the runner both benchmark programs use.
#include "bench_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace bxbench {
namespace {

// Owned by keepSamples (the benchmark thread) and writeSamples (main, after the run).
std::map<std::string, std::vector<double>> &sampleStore() {
    // Constructed on first use. The map keeps its names sorted, so the samples file lists them in
    // name order, not in the order they were kept.
    static std::map<std::string, std::vector<double>> store;
    return store;
}

// Gives an empty string when the file cannot be opened or read, so a missing /proc entry only
// leaves the run context blank. Trailing newlines and spaces are cut.
std::string firstLine(const char *path) {
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        return "";
    }
    char line[256] = {};
    if (std::fgets(line, sizeof line, file) == nullptr) {
        line[0] = '\0';
    }
    std::fclose(file);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

// The rank is q times the count, rounded up, without interpolation: of 10 values, q 0.5 gives rank
// 5 (index 4) and q 0.99 gives ceil(9.9) = 10, the largest. q 0 gives rank 0, which the clamp
// lifts to 1, the smallest.
double percentile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    rank = std::clamp<size_t>(rank, 1, values.size());
    return values[rank - 1];
}

// A second call with the same name replaces the earlier samples; it does not append.
void keepSamples(const std::string &name, const std::vector<double> &values) {
    sampleStore()[name] = values;
}

bool writeSamples(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    std::fputs("{\n", file);
    bool first = true;
    for (const auto &[name, values] : sampleStore()) {
        // The comma goes before every entry but the first, since JSON allows none after the last.
        // Names are written as they are, so they must need no escaping.
        std::fprintf(file, "%s  \"%s\": [", first ? "" : ",\n", name.c_str());
        for (size_t i = 0; i < values.size(); ++i) {
            std::fprintf(file, "%s%.3f", i == 0 ? "" : ",", values[i]);
        }
        std::fputs("]", file);
        first = false;
    }
    std::fputs("\n}\n", file);
    return std::fclose(file) == 0;
}

void setPercentiles(benchmark::State &state, const std::string &prefix,
                    const std::vector<double> &us) {
    state.counters[prefix + "_p50_us"] = percentile(us, 0.50);
    state.counters[prefix + "_p99_us"] = percentile(us, 0.99);
}

void setRounds(benchmark::State &state, const std::string &prefix,
               const std::vector<double> &perRound) {
    state.counters[prefix + "_median"] = percentile(perRound, 0.5);
    state.counters[prefix + "_low"] = percentile(perRound, 0.0);
    state.counters[prefix + "_high"] = percentile(perRound, 1.0);
}

// Holding the mutex keeps the new threads at the top of park until the list is complete. At least
// one thread is made, because sampleNs takes a remainder by the list's size.
WakeFloor::WakeFloor(size_t threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
        parked_.push_back(std::make_unique<Parked>());
        Parked &self = *parked_.back();
        self.thread = std::thread([this, &self] { park(self); });
    }
}

WakeFloor::~WakeFloor() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        for (auto &parked : parked_) {
            parked->wake.notify_one();
        }
    }
    // Joined with the mutex released: a woken thread must take it again to leave its wait.
    for (auto &parked : parked_) {
        parked->thread.join();
    }
}

int64_t WakeFloor::sampleNs() {
    Parked *target = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        target = parked_[next_++ % parked_.size()].get();
        // The target may still be on its way back from its last wake. Seeing waiting under the
        // mutex proves it is inside its wait, which alone releases the mutex after setting it.
        changed_.wait(lock, [&] { return target->waiting && target->seen == target->posted; });
    }
    // Read before the lock is taken, so the sample includes the waker's locking and notify.
    const int64_t start = nowNs();
    {
        // Notified under the lock, as the simulator's placeFinger does.
        std::lock_guard<std::mutex> lock(mutex_);
        ++target->posted;
        target->wake.notify_one();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return target->seen == target->posted; });
    return target->wokeNs - start;
}

void WakeFloor::park(Parked &self) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        self.waiting = true;
        changed_.notify_all();
        self.wake.wait(lock, [&] { return quit_ || self.posted != self.seen; });
        // The wait returns with the mutex held again, so the stamp includes getting it back from
        // the waker. It is written before seen catches up, which is what sampleNs waits for.
        self.wokeNs = nowNs();
        self.waiting = false;
        self.seen = self.posted;
        changed_.notify_all();
    }
}

int runMain(int argc, char **argv, void (*beforeRun)()) {
    std::string samplesPath;
    std::vector<char *> args;
    // Our own option is taken out here, because Google Benchmark would report it as unrecognized
    // and the run would end with 1.
    for (int i = 0; i < argc; ++i) {
        constexpr const char *kOption = "--bx_samples_out=";
        if (std::strncmp(argv[i], kOption, std::strlen(kOption)) == 0) {
            samplesPath = argv[i] + std::strlen(kOption);
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    if (beforeRun != nullptr) {
        beforeRun();
    }
    benchmark::AddCustomContext("loadavg_at_start", firstLine("/proc/loadavg"));
    benchmark::AddCustomContext("kernel", firstLine("/proc/sys/kernel/osrelease"));
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!samplesPath.empty() && !writeSamples(samplesPath)) {
        std::fprintf(stderr, "cannot write %s\n", samplesPath.c_str());
        return 1;
    }
    return 0;
}

}  // namespace bxbench
