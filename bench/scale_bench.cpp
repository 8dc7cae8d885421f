// stopCapture, startCapture, delivery latency and finalize with 1 to 256 readers capturing,
// through the shipped plug-in, each against a floor without any reader library in it: one
// thread wake + join, one pthread_create, one condition-variable wake (each of a thread parked
// while as many others were woken in turn), n + 1 wakes + joins.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "bench_support.h"

namespace bxbench {
namespace {

// Measured rounds of every comparison, after one unmeasured warm-up round on each side.
constexpr int kRounds = 5;
constexpr int kStopsPerRound = 200;
constexpr int kDeliveriesPerRound = 400;
constexpr int kFullImageDeliveriesPerRound = 20;
// The simulator builds a reader's fingers on its first images (about 50 ms each, then cached):
// the warm-up round takes every reader through all the fingers it carries.
constexpr int kImagesThroughEveryFinger = 20;
constexpr int kFinalizeRounds = 8;
// Lets the monitor finish its first pass and park before finalize is timed.
constexpr auto kSettle = std::chrono::milliseconds(2);

// A thread that parks on a condition variable of its own until told to end: the floors' worker.
struct Parked {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // guards waiting and go
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;  // with mutex: either flag changed
    bool waiting = false;
    bool go = false;
    pthread_t thread{};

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
    // pthread_create with default attributes, as the driver's Thread does.
    bool start() { return pthread_create(&thread, nullptr, &Parked::run, this) == 0; }
    void waitParked() {
        pthread_mutex_lock(&mutex);
        while (!waiting) {
            pthread_cond_wait(&changed, &mutex);
        }
        pthread_mutex_unlock(&mutex);
    }
    void release() {
        pthread_mutex_lock(&mutex);
        go = true;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&mutex);
    }
};

struct ThreadFloor {
    int64_t createNs;
    int64_t wakeJoinNs;
};

// n threads parked, each on its own condition variable. A sample wakes and joins the one parked
// longest, then creates its replacement and waits until it is parked: like a capture thread that
// is stopped after the n - 1 others were stopped and started again.
class ThreadRing {
  public:
    explicit ThreadRing(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            slots_.push_back(spawn(nullptr));
        }
    }
    ~ThreadRing() {
        for (auto &parked : slots_) {
            if (parked) {
                parked->release();
                pthread_join(parked->thread, nullptr);
            }
        }
    }
    ThreadRing(const ThreadRing &) = delete;
    ThreadRing &operator=(const ThreadRing &) = delete;

    // False if a thread could not be created.
    bool sample(ThreadFloor &floor) {
        std::unique_ptr<Parked> &slot = slots_[next_++ % slots_.size()];
        if (!slot) {
            return false;
        }
        const int64_t woken = nowNs();
        slot->release();
        pthread_join(slot->thread, nullptr);
        floor.wakeJoinNs = nowNs() - woken;
        slot = spawn(&floor.createNs);
        return slot != nullptr;
    }

  private:
    static std::unique_ptr<Parked> spawn(int64_t *createNs) {
        auto parked = std::make_unique<Parked>();
        const int64_t created = nowNs();
        if (!parked->start()) {
            return nullptr;
        }
        if (createNs != nullptr) {
            *createNs = nowNs() - created;
        }
        parked->waitParked();
        return parked;
    }

    std::vector<std::unique_ptr<Parked>> slots_;
    size_t next_ = 0;
};

// What a finalize with n capturing readers cannot avoid, without a reader library: n + 1 parked
// threads (the capture threads and the monitor), each told to end, then each joined.
int64_t wakeJoinAllNs(int n) {
    std::vector<std::unique_ptr<Parked>> threads;
    for (int i = 0; i <= n; ++i) {
        auto parked = std::make_unique<Parked>();
        if (!parked->start()) {
            break;
        }
        threads.push_back(std::move(parked));
    }
    for (auto &parked : threads) {
        parked->waitParked();
    }
    std::this_thread::sleep_for(kSettle);
    const int64_t started = nowNs();
    for (auto &parked : threads) {
        parked->release();
    }
    for (auto &parked : threads) {
        pthread_join(parked->thread, nullptr);
    }
    return nowNs() - started;
}

double p50(const std::vector<double> &values) {
    return percentile(values, 0.5);
}

void append(std::vector<double> &to, const std::vector<double> &from) {
    to.insert(to.end(), from.begin(), from.end());
}

// n readers attached and plugged into a driver, every one capturing with its grab parked for a
// finger; finalized and the simulator reset at the end.
class CapturingReaders {
  public:
    CapturingReaders(benchmark::State &state, const char *tag, int readers, BxCaptureBase *driver,
                     bool tinyImages)
        : state_(state), driver_(driver) {
        resetSimulator();
        if (driver_ == nullptr) {
            state.SkipWithError("cannot load the plug-in");
            return;
        }
        if (tinyImages) {
            // The simulator renders each image on the capture thread after the finger comes
            // (tens of ns a pixel): 1 x 1 images keep that out of the figure.
            bxsim_set_image_format(1, 1, 500, 500);
        }
        devices_ = attachReaders(tag, readers);
        grabs_.assign(devices_.size(), 1);
        // Plug events come in list order, which is attach order: ids_[i] is devices_[i].
        if (!initializeAndWait(*driver_, devices_.size(), &ids_)) {
            state.SkipWithError("driver did not start or plug its readers");
        } else if (!startAll(*driver_, ids_) || !waitParked(devices_, grabs_)) {
            state.SkipWithError("captures did not start");
        } else {
            ready_ = true;
        }
    }
    ~CapturingReaders() {
        if (driver_ != nullptr) {
            driver_->finalize();
        }
        resetSimulator();
    }
    CapturingReaders(const CapturingReaders &) = delete;
    CapturingReaders &operator=(const CapturingReaders &) = delete;

    bool ready() const { return ready_; }
    BxCaptureBase &driver() { return *driver_; }
    size_t size() const { return devices_.size(); }
    const char *id(size_t i) const { return ids_[i].c_str(); }
    const char *device(size_t i) const { return devices_[i].c_str(); }
    // Waits for reader i's capture thread to park in its next grab (the one after the grab it
    // last parked in, which a stop or a finger has ended).
    bool waitNextGrab(size_t i) {
        if (bxsim_wait_grab_waiting(devices_[i].c_str(), ++grabs_[i], 10000) == 0) {
            return true;
        }
        state_.SkipWithError("a capture thread did not come back to its grab");
        ready_ = false;
        return false;
    }

  private:
    benchmark::State &state_;
    BxCaptureBase *driver_;  // not owned
    std::vector<std::string> devices_;
    std::vector<std::string> ids_;
    std::vector<uint32_t> grabs_;
    bool ready_ = false;
};

// One reader at a time (in turn) is stopped, timed, and started again, timed, while the others
// stay parked; alternating with one wake + join and one pthread_create of a ring of as many
// parked threads.
void BM_StopCapture(benchmark::State &state) {
    const int readers = static_cast<int>(state.range(0));
    CapturingReaders capturing(state, "stop", readers, shippedDriver(), false);
    std::vector<double> stop, start, wakeJoin, create;
    std::vector<double> stopRatios, startRatios;
    ThreadRing ring(capturing.size());
    size_t next = 0;
    for (auto _ : state) {
        for (int round = 0; round <= kRounds && capturing.ready(); ++round) {
            std::vector<double> roundStop, roundStart, roundWakeJoin, roundCreate;
            for (int i = 0; i < kStopsPerRound && capturing.ready(); ++i) {
                const size_t r = next++ % capturing.size();
                const int64_t stopped = nowNs();
                const int32_t stopResult = capturing.driver().stopCapture(capturing.id(r));
                const int64_t started = nowNs();
                const int32_t startResult = capturing.driver().startCapture(
                    capturing.id(r), &HostProbe::status, &HostProbe::image, nullptr);
                const int64_t done = nowNs();
                if (stopResult != CAP_OK || startResult != CAP_OK) {
                    state.SkipWithError("stopCapture or startCapture refused");
                    return;
                }
                // The next stop of this reader again cancels a grab parked for a finger.
                if (!capturing.waitNextGrab(r)) {
                    return;
                }
                roundStop.push_back(toUs(started - stopped));
                roundStart.push_back(toUs(done - started));
                ThreadFloor floor{};
                if (!ring.sample(floor)) {
                    state.SkipWithError("cannot create a thread");
                    return;
                }
                roundWakeJoin.push_back(toUs(floor.wakeJoinNs));
                roundCreate.push_back(toUs(floor.createNs));
            }
            if (round == 0) {
                continue;  // warm-up
            }
            stopRatios.push_back(p50(roundStop) / p50(roundWakeJoin));
            startRatios.push_back(p50(roundStart) / p50(roundCreate));
            append(stop, roundStop);
            append(start, roundStart);
            append(wakeJoin, roundWakeJoin);
            append(create, roundCreate);
        }
    }
    setPercentiles(state, "stop", stop);
    setPercentiles(state, "wake_join_floor", wakeJoin);
    setRounds(state, "stop_p50_vs_floor", stopRatios);
    setPercentiles(state, "start", start);
    setPercentiles(state, "create_floor", create);
    setRounds(state, "start_p50_vs_floor", startRatios);
    const std::string n = std::to_string(readers);
    keepSamples("stop_" + n + "_us", stop);
    keepSamples("wake_join_floor_" + n + "_us", wakeJoin);
    keepSamples("start_" + n + "_us", start);
    keepSamples("create_floor_" + n + "_us", create);
}

// A finger on one reader at a time (in turn) to the host's ImageCallback, while the others stay
// parked; alternating with one condition-variable wake between two threads. With `split` the
// ABSGrab wrapper also stamps the moment the library hands the image over, which needs the
// driver linked into this program (the dlopen'ed plug-in calls the library directly).
void runDelivery(benchmark::State &state, CapturingReaders &capturing, bool fullImage, bool split,
                 const std::string &samplesName) {
    const int perRound = fullImage ? kFullImageDeliveriesPerRound : kDeliveriesPerRound;
    HostProbe &probe = HostProbe::instance();
    stampGrabs(split);
    WakeFloor floor(capturing.size());
    std::vector<double> total, library, driverPart, floorUs, p99s, ratios;
    size_t next = 0;
    for (auto _ : state) {
        for (int round = 0; round <= kRounds && capturing.ready(); ++round) {
            std::vector<double> roundTotal, roundLibrary, roundDriver, roundFloor;
            const size_t samples =
                round > 0 ? static_cast<size_t>(perRound)
                          : std::max<size_t>(static_cast<size_t>(perRound),
                                             capturing.size() * kImagesThroughEveryFinger);
            for (size_t i = 0; i < samples; ++i) {
                const size_t r = next++ % capturing.size();
                probe.arm();
                const int64_t placed = nowNs();
                bxsim_place_finger(capturing.device(r));
                HostProbe::Delivery delivery{};
                if (!probe.waitDelivered(&delivery)) {
                    state.SkipWithError("no image came");
                    stampGrabs(false);
                    return;
                }
                roundTotal.push_back(toUs(delivery.callbackNs - placed));
                roundLibrary.push_back(toUs(delivery.grabReturnNs - placed));
                roundDriver.push_back(toUs(delivery.callbackNs - delivery.grabReturnNs));
                roundFloor.push_back(toUs(floor.sampleNs()));
                // The next finger on this reader again finds its grab parked.
                if (!capturing.waitNextGrab(r)) {
                    stampGrabs(false);
                    return;
                }
            }
            if (round == 0) {
                continue;  // warm-up
            }
            p99s.push_back(percentile(roundTotal, 0.99));
            ratios.push_back(p50(roundTotal) / p50(roundFloor));
            append(total, roundTotal);
            append(library, roundLibrary);
            append(driverPart, roundDriver);
            append(floorUs, roundFloor);
        }
    }
    stampGrabs(false);
    setPercentiles(state, "delivery", total);
    setPercentiles(state, "wake_floor", floorUs);
    setRounds(state, "delivery_p99_round", p99s);
    setRounds(state, "delivery_p50_vs_floor", ratios);
    state.counters["samples"] = static_cast<double>(total.size());
    if (split) {
        setPercentiles(state, "library", library);
        setPercentiles(state, "driver", driverPart);
    }
    if (!samplesName.empty()) {
        keepSamples(samplesName + "_us", total);
        keepSamples(samplesName + "_wake_floor_us", floorUs);
        if (split) {
            keepSamples(samplesName + "_library_us", library);
        }
    }
}

void BM_Delivery(benchmark::State &state) {
    const int readers = static_cast<int>(state.range(0));
    CapturingReaders capturing(state, "lat", readers, shippedDriver(), true);
    runDelivery(state, capturing, false, false, "delivery_" + std::to_string(readers));
}

// One reader, the driver linked in: the delivery split into the library's part and the
// driver's, with 1 x 1 images and with the reader's full 256 x 360 (what rendering adds).
void BM_DeliverySplit(benchmark::State &state) {
    const bool fullImage = state.range(0) != 0;
    bx::BxCaptureUpek driver;
    CapturingReaders capturing(state, "split", 1, &driver, !fullImage);
    runDelivery(state, capturing, fullImage, true, fullImage ? "" : "delivery_split");
}

// Each round: finalize with n readers capturing (each parked in its grab), timed; then n + 1
// parked threads woken and joined.
void BM_Finalize(benchmark::State &state) {
    const int readers = static_cast<int>(state.range(0));
    resetSimulator();
    BxCaptureBase *driver = shippedDriver();
    if (driver == nullptr) {
        state.SkipWithError("cannot load the plug-in");
        return;
    }
    const std::vector<std::string> devices = attachReaders("fin", readers);
    std::vector<uint32_t> grabs(devices.size(), 0);
    std::vector<double> finalize, floor, ratios;
    for (auto _ : state) {
        for (int round = 0; round <= kFinalizeRounds; ++round) {
            std::vector<std::string> ids;
            if (!initializeAndWait(*driver, devices.size(), &ids)) {
                state.SkipWithError("driver did not start or plug its readers");
                driver->finalize();
                break;
            }
            for (uint32_t &count : grabs) {
                ++count;
            }
            if (!startAll(*driver, ids) || !waitParked(devices, grabs)) {
                state.SkipWithError("captures did not start");
                driver->finalize();
                break;
            }
            std::this_thread::sleep_for(kSettle);
            const int64_t started = nowNs();
            driver->finalize();
            const double finalizeUs = toUs(nowNs() - started);
            const double floorUs = toUs(wakeJoinAllNs(readers));
            if (round == 0) {
                continue;  // warm-up
            }
            finalize.push_back(finalizeUs);
            floor.push_back(floorUs);
            ratios.push_back(finalizeUs / floorUs);
        }
    }
    resetSimulator();
    setPercentiles(state, "finalize", finalize);
    state.counters["finalize_max_us"] = percentile(finalize, 1.0);
    setPercentiles(state, "wake_join_all_floor", floor);
    setRounds(state, "finalize_vs_floor", ratios);
    keepSamples("finalize_" + std::to_string(readers) + "_us", finalize);
}

// 1, 8, 64 and 256 readers, one run each (every run has its own rounds).
void overReaderCounts(benchmark::internal::Benchmark *bench, const char *argName) {
    bench->ArgName(argName)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (int readers : {1, 8, 64, 256}) {
        bench->Arg(readers);
    }
}

BENCHMARK(BM_StopCapture)->Name("StopCapture")->Apply([](auto *b) {
    overReaderCounts(b, "readers");
});
BENCHMARK(BM_Delivery)->Name("Delivery")->Apply([](auto *b) { overReaderCounts(b, "readers"); });
BENCHMARK(BM_Finalize)->Name("Finalize")->Arg(0)->Apply([](auto *b) {
    overReaderCounts(b, "capturing");
});
BENCHMARK(BM_DeliverySplit)
    ->Name("DeliverySplit")
    ->ArgName("full_image")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bxbench
