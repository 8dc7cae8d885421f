// BxCaptureUpek: the plug-in's one capture driver. It starts and stops the reader library, runs
// the hot-plug monitor that keeps the sensor registry equal to the attached readers, and routes
// every per-sensor call to its reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/monitor_pass.h"
#include "driver/sensor_upek.h"
#include "plugin/capture.h"
#include "reader/bsapi.h"
#include "threads/mutex.h"
#include "threads/thread.h"

namespace bx {

struct SensorEntry;

// What a capture thread waits for: the end of one stop of one reader. A stop is named by the
// operation number of the capture run it ends, which no later run of that reader shares, so the
// wait it describes is over as soon as that reader is no longer stopping that run.
struct AwaitedStop {
    const SensorEntry *reader = nullptr;
    uint32_t run = 0;

    bool pending() const;  // the awaited stop is still under way
};

// One node of the sensor registry. Plain record; new entries go to the head, so the registry
// runs from the most recently plugged reader to the oldest.
struct SensorEntry {
    char id[BxSensorUpek::kIdSize];              // "Upek1" ...
    char device[BxSensorUpek::kDeviceSize + 1];  // the reader library's device string
    BxSensorUpek *sensor;                        // owned
    SensorEntry *next;
    // Guarded by the registry lock:
    uint32_t pins;  // calls that hold the entry across a release of the lock; it lives until 0
    // Set and cleared by this reader's own capture thread around each of its waits for a stop
    // (a Waiting scope), so it never outlives the wait.
    AwaitedStop awaited;
};

// The driver. The host calls the BxCaptureBase operations from any thread, including from
// inside the driver's callbacks; how such re-entrant calls behave is set out per operation.
//
// Waiting rule: the threads anyone waits for are capture threads (a stop waits for its reader's
// loop to end; whoever comes to a reader being stopped waits for that stop) and the monitor, which
// only finalize joins; finalize is refused on every driver thread, so no chain of waits passes
// through the monitor. A capture thread that waits (from inside its callbacks) says for which
// stop, on its own entry. Before any wait the chain from the awaited reader is followed, through
// the stops its capture thread awaits that are still under way; if it comes back to the caller's
// own reader, the wait could never end and the call returns -10 instead, having changed nothing.
class BxCaptureUpek : public Runnable, public BxCaptureBase {
  public:
    static constexpr const char *kEnumerationMask = "usb";
    static constexpr uint32_t kPassPeriodMs = 5000;  // between monitor passes
    static constexpr uint32_t kFailedEnumerationBackoffMs = 5000;
    static constexpr int32_t kMaxSensorNumber = 999999;  // ids have at most six digits

    // The back-off after a failed enumeration is kFailedEnumerationBackoffMs; tests may make it
    // longer than any test runs, so that only a finalize can end it.
    explicit BxCaptureUpek(uint32_t failedEnumerationBackoffMs = kFailedEnumerationBackoffMs);
    // Runs finalize if the driver is running.
    ~BxCaptureUpek() override;

    // Any thread. -4 unknown id; -11 capturing; -13 open failed; -8 no capture thread. Waits
    // for another thread's stop of the same reader first (-10 instead when that stop waits,
    // through others, for the caller: on that reader's own capture thread, for one).
    int32_t startCapture(const char *id, StatusCallback status, ImageCallback image,
                         void *extra) override;
    // Any thread. -4 unknown id; -12 not capturing; -10 on the reader's own capture thread or
    // when the capture thread is itself waiting, through others, for the caller. Waits for
    // another thread's stop of the same reader first, then answers as usual.
    int32_t stopCapture(const char *id) override;
    // -7 while running (or being started or finalized); -8 if the reader library or the
    // monitor thread cannot be started, with nothing left started.
    int32_t initialize(PlugCallback plug) override;
    // -9 in every state but running (also while initialize has not returned yet, and while
    // another finalize runs); then -10 on any of the driver's own threads (monitor, capture
    // threads, also of readers being removed). Calls already using a reader finish first; calls
    // that come once the registry is being emptied answer -4.
    int32_t finalize() override;
    const char *getName() override { return name_; }
    int32_t optionalOperation1(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation2(const char *id) override { return unsupported(id); }
    int32_t optionalOperation3(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation4(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation5(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation6(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation7(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation8(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation9(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation10(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation11(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation12(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation13(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation14(const char *id, int32_t) override { return unsupported(id); }
    int32_t optionalOperation15(const char *id, int32_t, int32_t) override {
        return unsupported(id);
    }
    int32_t optionalOperation16(const char *id, int32_t, int32_t) override {
        return unsupported(id);
    }

    // The hot-plug monitor (monitor thread): a pass, then a wait of kPassPeriodMs (or the
    // back-off after a failed enumeration) that ends at once when finalize sets stop.
    int32_t run() override;

    // One monitor pass: enumerate, add the new readers (event 21, in list order), remove the
    // gone ones (event 20, newest first), release the list. False if the enumeration failed
    // (nothing changed). Without memory for its lookups the pass is skipped (nothing changes;
    // the next pass makes up for it). Runs on the monitor
    // thread; benchmarks and tests may call it on a driver that is not running, with the reader
    // library initialized by them.
    bool runOnePass();

    // Tests only: where the process-wide sensor-id counter stands (the last number given), so
    // that the six-digit limit can be reached without a million readers.
    static void setSensorCounterForTesting(int32_t last);

  private:
    // The driver's life. Moved only by initialize (Stopped -> Starting -> Running, or back to
    // Stopped) and finalize (Running -> Finalizing -> Emptying -> Stopped), under lock_.
    //   Finalizing: the monitor is being joined; per-sensor calls still work.
    //   Emptying: the registry is being emptied; lookups fail (-4).
    enum class State { Stopped, Starting, Running, Finalizing, Emptying };

    class Pin;
    class Waiting;

    int32_t unsupported(const char *id);
    SensorEntry *findLocked(const char *id) BX_REQUIRES(lock_);
    SensorEntry *callerEntry() BX_REQUIRES(lock_);
    bool callerIsDriverThread() BX_REQUIRES(lock_);
    bool wouldWaitForCaller(const SensorEntry *entry) BX_REQUIRES(lock_);
    int32_t awaitStop(SensorEntry *entry) BX_REQUIRES(lock_);
    void finishStop(SensorEntry *entry, bool cancel) BX_REQUIRES(lock_);
    void retire(SensorEntry *entry) BX_REQUIRES(lock_);

    // Monitor pass steps (monitor thread).
    void addNewReaders(const PassIndex &index) BX_EXCLUDES(lock_);
    void removeGoneReaders(const PassIndex &index) BX_EXCLUDES(lock_);
    void waitForStop(uint32_t milliseconds) BX_EXCLUDES(lock_);

    // The registry lock. Guards the registry and the retiring list (every link and unlink),
    // each entry's pins and awaited stop, the driver's state and monitor pointer, and every
    // per-sensor operation's use of its reader: those run under it, and a reader's state moves
    // into Stopping only under it (its capture loop moves it on to Ended without it). Held across
    // ABSOpen and a capture thread's creation (and the ABSClose that undoes the open when the
    // thread cannot be created), and across the monitor thread's creation in initialize; never
    // while a host callback runs, while waiting for a thread, or across ABSCancelOperation.
    // Lock order: lock_, then a reader's own mutex; never the other way round.
    Mutex lock_;
    CondVar registryChanged_;  // with lock_: an entry was unpinned or a stop has ended
    CondVar monitorWake_;      // with lock_: stop was set
    SensorEntry *registry_ BX_GUARDED_BY(lock_) = nullptr;
    // Unlinked entries whose readers the monitor or finalize is stopping and deleting: no longer
    // findable, but their capture threads are still the driver's own.
    SensorEntry *retiring_ BX_GUARDED_BY(lock_) = nullptr;
    State state_ BX_GUARDED_BY(lock_) = State::Stopped;
    std::unique_ptr<Thread> monitor_ BX_GUARDED_BY(lock_);  // owned; while the driver runs
    PlugCallback plug_ = nullptr;                // written by initialize before the monitor starts
    const uint32_t failedEnumerationBackoffMs_;  // set at construction, read by the monitor
    char name_[5] = {'U', 'p', 'e', 'k', '\0'};
    // Cleared by initialize before the monitor starts; set by finalize (under lock_, with
    // monitorWake_) to end the monitor; read by the monitor.
    std::atomic<bool> stop_{false};
};

}  // namespace bx
