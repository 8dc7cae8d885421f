// BxCaptureUpek: the plug-in's one capture driver. It starts and stops the reader library, runs
// the hot-plug monitor that keeps the sensor registry equal to the attached readers, and routes
// every per-sensor call to its reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/sensor_upek.h"
#include "plugin/capture.h"
#include "reader/bsapi.h"
#include "threads/mutex.h"
#include "threads/thread.h"

namespace bx {

// One node of the sensor registry. Plain record; new entries go to the head, so the registry
// runs from the most recently plugged reader to the oldest.
struct SensorEntry {
    char id[BxSensorUpek::kIdSize];              // "Upek1" ...
    char device[BxSensorUpek::kDeviceSize + 1];  // the reader library's device string
    BxSensorUpek *sensor;                        // owned
    SensorEntry *next;
    // Guarded by the registry lock:
    uint32_t users;    // calls that use the entry while the lock is released; it stays alive
    bool linked;       // false once unlinked; a waiting caller then answers -4
    bool stopping;     // a stop of its capture waits for the capture thread
    uint64_t stopper;  // the token of the thread doing that stop
};

// A device string and its length, as the monitor's pass compares them.
struct DeviceKey {
    const char *text;
    size_t length;
};

// The driver. The host calls the BxCaptureBase operations from any thread, including from
// inside the driver's callbacks; how such re-entrant calls behave is set out per operation.
//
// Waiting rule: a call that has to wait for another thread (a capture thread to end, another
// caller's stop of the same reader, the monitor) first records what it waits for and checks the
// chain of recorded waits under the registry lock; if the chain leads back to the caller, the
// wait could never end and the call returns -10 instead, having changed nothing.
class BxCaptureUpek : public Runnable, public BxCaptureBase {
  public:
    static constexpr const char *kEnumerationMask = "usb";
    static constexpr uint32_t kPassPeriodMs = 5000;  // between monitor passes
    static constexpr uint32_t kFailedEnumerationBackoffMs = 5000;
    static constexpr int32_t kMaxSensorNumber = 999999;  // ids have at most six digits

    BxCaptureUpek();
    // Runs finalize if the driver is running.
    ~BxCaptureUpek() override;

    // Any thread. -4 unknown id; -11 capturing; -13 open failed; -8 no capture thread. Waits
    // for another thread's stop of the same reader first (-10 instead on that reader's capture
    // thread).
    int32_t startCapture(const char *id, StatusCallback status, ImageCallback image,
                         void *extra) override;
    // Any thread. -4 unknown id; -12 not capturing; -10 on the reader's own capture thread or
    // when the capture thread is itself waiting, through others, for the caller. Waits for
    // another thread's stop of the same reader first, then answers as usual.
    int32_t stopCapture(const char *id) override;
    // -7 while running (or being started or finalized); -8 if the reader library or the
    // monitor thread cannot be started, with nothing left started.
    int32_t initialize(PlugCallback plug) override;
    // -9 if not running (also while initialize has not returned yet, and while another
    // finalize runs); -10 on any of the driver's own threads (monitor, capture threads).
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

    // The hot-plug monitor (monitor thread): a pass, then a wait of kPassPeriodMs (or
    // kFailedEnumerationBackoffMs after a failed enumeration) that ends at once when finalize
    // sets stop.
    int32_t run() override;

    // One monitor pass: enumerate, add the new readers (event 21, in list order), remove the
    // gone ones (event 20, newest first), release the list. False if the enumeration failed
    // (nothing changed). Runs on the monitor thread; benchmarks and tests may call it on a driver
    // that is not running, with the reader library initialized by them.
    bool runOnePass();

    // Tests only: where the process-wide sensor-id counter stands (the last number given).
    static void setSensorCounterForTesting(int32_t last);

  private:
    enum class State { Stopped, Starting, Running, Finalizing };

    // A wait in progress, on the waiting thread's stack, linked into waits_.
    struct Wait {
        uint64_t waiter;  // thread tokens (currentThreadToken)
        uint64_t awaited;
        Wait *next;
    };

    int32_t unsupported(const char *id);
    SensorEntry *findLocked(const char *id) BX_REQUIRES(lock_);
    int32_t waitWhileStopping(SensorEntry *entry) BX_REQUIRES(lock_);
    bool waitWouldDeadlock(uint64_t awaited) BX_REQUIRES(lock_);
    void recordWait(Wait &wait, uint64_t awaited) BX_REQUIRES(lock_);
    void eraseWait(Wait &wait) BX_REQUIRES(lock_);  // no-op if already erased
    void eraseWaitsFor(uint64_t awaited) BX_REQUIRES(lock_);
    bool callerIsOwnThread() BX_REQUIRES(lock_);
    void unpin(SensorEntry *entry) BX_REQUIRES(lock_);
    void waitUntilUnused(SensorEntry *entry) BX_REQUIRES(lock_);
    void retire(SensorEntry *entry) BX_EXCLUDES(lock_);

    // One pass's lookups: the listed and the registered device strings, each sorted once, so a
    // pass costs O(n log n) comparisons rather than O(n * m). Without memory for the tables the
    // lookups scan instead, with the same answers.
    struct PassIndex {
        const AbsDeviceList *list = nullptr;
        const SensorEntry *registryAtStart = nullptr;
        std::unique_ptr<DeviceKey[]> listed;
        uint32_t listedCount = 0;
        std::unique_ptr<DeviceKey[]> registered;
        uint32_t registeredCount = 0;

        void build(const AbsDeviceList *deviceList, const SensorEntry *registry);
        uint32_t listCount() const { return list->count; }
        DeviceKey listItem(uint32_t i) const;  // in list order
        bool isListed(const DeviceKey &key) const;
        bool wasRegistered(const DeviceKey &key) const;   // before this pass began
        bool isFirstListing(const DeviceKey &key) const;  // not a later copy of a string
    };

    // Monitor pass steps (monitor thread).
    void addNewReaders(const PassIndex &index) BX_EXCLUDES(lock_);
    void removeGoneReaders(const PassIndex &index) BX_EXCLUDES(lock_);
    void waitForStop(uint32_t milliseconds) BX_EXCLUDES(lock_);

    // The registry lock. Guards the registry (every link and unlink), each entry's bookkeeping,
    // the lifecycle state and monitor pointer, the recorded waits, and every per-sensor
    // operation's use of its reader. Never held while a host callback runs or while waiting
    // for a thread.
    Mutex lock_;
    CondVar registryChanged_;  // with lock_: an entry was unpinned or a stop has finished
    CondVar monitorWake_;      // with lock_: stop was set
    SensorEntry *registry_ BX_GUARDED_BY(lock_) = nullptr;
    SensorEntry *removing_ BX_GUARDED_BY(lock_) = nullptr;  // unlinked, its reader being retired
    Wait *waits_ BX_GUARDED_BY(lock_) = nullptr;
    State state_ BX_GUARDED_BY(lock_) = State::Stopped;
    bool closing_ BX_GUARDED_BY(lock_) = false;       // finalize empties the registry: lookups fail
    Thread *monitor_ BX_GUARDED_BY(lock_) = nullptr;  // owned; while the driver runs
    PlugCallback plug_ = nullptr;  // written by initialize before the monitor starts
    char name_[5] = {'U', 'p', 'e', 'k', '\0'};
    // Set by finalize (under lock_, with monitorWake_) to end the monitor; read by the monitor.
    std::atomic<bool> stop_{false};
};

}  // namespace bx
