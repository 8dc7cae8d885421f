// The driver's lifecycle, its sensor registry and the routing of per-sensor calls (the hot-plug
// monitor's pass is in monitor_pass.cpp).
#include "driver/capture_upek.h"

#include <cstring>
#include <new>

#include "driver/host_call.h"

namespace bx {

BxCaptureUpek::BxCaptureUpek(uint32_t failedEnumerationBackoffMs)
    : failedEnumerationBackoffMs_(failedEnumerationBackoffMs) {}

BxCaptureUpek::~BxCaptureUpek() {
    finalize();
}

// ---- waits ---------------------------------------------------------------------------------

bool AwaitedStop::pending() const {
    return reader != nullptr && reader->sensor->isStopping() && reader->sensor->runNumber() == run;
}

// Keeps an entry alive while its user releases the registry lock; lives only where it is held.
class BxCaptureUpek::Pin {
  public:
    Pin(BxCaptureUpek &driver, SensorEntry *entry) BX_REQUIRES(driver.lock_)
        : driver_(driver), entry_(entry) {
        ++entry_->pins;
    }
    // Runs where the constructor ran, with the lock held again (the analysis cannot tie
    // driver_.lock_ to the lock the caller holds).
    ~Pin() BX_NO_THREAD_SAFETY_ANALYSIS {
        if (--entry_->pins == 0) {
            driver_.registryChanged_.notifyAll();
        }
    }
    Pin(const Pin &) = delete;
    Pin &operator=(const Pin &) = delete;

  private:
    BxCaptureUpek &driver_;
    SensorEntry *const entry_;
};

// On a capture thread, says on its own entry which stop it waits for, for exactly as long as the
// scope lasts. Does nothing on other threads: no stop waits for a host thread, and the monitor is
// joined only by finalize, which no driver thread may call.
class BxCaptureUpek::Waiting {
  public:
    Waiting(BxCaptureUpek &driver, const SensorEntry *reader) BX_REQUIRES(driver.lock_)
        : waiter_(driver.callerEntry()) {
        if (waiter_ != nullptr) {
            waiter_->awaited = AwaitedStop{reader, reader->sensor->runNumber()};
        }
    }
    ~Waiting() BX_NO_THREAD_SAFETY_ANALYSIS {  // as ~Pin
        if (waiter_ != nullptr) {
            waiter_->awaited = AwaitedStop{};
        }
    }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

  private:
    SensorEntry *const waiter_;
};

SensorEntry *BxCaptureUpek::callerEntry() {
    const Runnable *caller = Thread::currentRunnable();
    if (caller == nullptr || caller == this) {
        return nullptr;  // a host thread or the monitor
    }
    for (SensorEntry *list : {registry_, retiring_}) {
        for (SensorEntry *entry = list; entry != nullptr; entry = entry->next) {
            if (entry->sensor == caller) {
                return entry;
            }
        }
    }
    return nullptr;
}

bool BxCaptureUpek::callerIsDriverThread() {
    return Thread::currentRunnable() == this || callerEntry() != nullptr;
}

bool BxCaptureUpek::wouldWaitForCaller(const SensorEntry *entry) {
    const SensorEntry *caller = callerEntry();
    if (caller == nullptr) {
        return false;  // no stop waits for a host thread or the monitor
    }
    // Each capture thread waits for at most one stop, and a wait is only added when its chain
    // does not lead back to the waiter, so the chain is finite and ends at a capture thread that
    // waits for no stop still under way.
    for (const SensorEntry *reader = entry; reader != nullptr;) {
        if (reader == caller) {
            return true;
        }
        reader = reader->awaited.pending() ? reader->awaited.reader : nullptr;
    }
    return false;
}

int32_t BxCaptureUpek::awaitStop(SensorEntry *entry) {
    if (wouldWaitForCaller(entry)) {
        return CAP_ERROR_OWN_THREAD;
    }
    Pin pin(*this, entry);
    Waiting waiting(*this, entry);
    const AwaitedStop stop{entry, entry->sensor->runNumber()};
    registryChanged_.wait(lock_, [&stop] { return !stop.pending(); });
    return CAP_OK;
}

void BxCaptureUpek::finishStop(SensorEntry *entry, bool cancel) {
    Pin pin(*this, entry);
    {
        Waiting waiting(*this, entry);
        // The capture thread's callbacks may call the driver, and the library may hold a lock of
        // its own around them: neither the cancel nor the wait may hold the registry lock.
        MutexUnlock unlocked(lock_);
        if (cancel) {
            entry->sensor->cancelGrab();
        }
        entry->sensor->completeStop();
    }
    registryChanged_.notifyAll();
}

void BxCaptureUpek::retire(SensorEntry *entry) {
    // The entry is on the retiring list. Every other call on it ends first, and a stop one of
    // them had under way ends with it; a stop still pending after that is the caller's own
    // (finalize requests all of its stops before it completes any).
    registryChanged_.wait(lock_, [entry]() BX_REQUIRES(lock_) { return entry->pins == 0; });
    const bool requestedByCaller = entry->sensor->isStopping();
    if (requestedByCaller || entry->sensor->requestStop() == CAP_OK) {
        finishStop(entry, !requestedByCaller);
    }
    SensorEntry **link = &retiring_;
    while (*link != entry) {
        link = &(*link)->next;
    }
    *link = entry->next;
    MutexUnlock unlocked(lock_);
    delete entry->sensor;
    delete entry;
}

// ---- per-sensor operations -------------------------------------------------------------------

SensorEntry *BxCaptureUpek::findLocked(const char *id) {
    if (id == nullptr || state_ == State::Emptying) {
        return nullptr;
    }
    const size_t length = strnlen(id, BxSensorUpek::kIdSize);
    if (length >= BxSensorUpek::kIdSize) {
        return nullptr;  // longer than any id can be
    }
    for (SensorEntry *entry = registry_; entry != nullptr; entry = entry->next) {
        if (std::memcmp(entry->id, id, length + 1) == 0) {
            return entry;
        }
    }
    return nullptr;
}

int32_t BxCaptureUpek::unsupported(const char *id) {
    MutexLock lock(lock_);
    return findLocked(id) != nullptr ? BxSensorUpek::optionalOperation()
                                     : CAP_ERROR_SENSOR_NOT_FOUND;
}

int32_t BxCaptureUpek::startCapture(const char *id, StatusCallback status, ImageCallback image,
                                    void *extra) {
    MutexLock lock(lock_);
    SensorEntry *entry = findLocked(id);
    if (entry != nullptr && entry->sensor->isStopping()) {
        if (const int32_t waited = awaitStop(entry); waited != CAP_OK) {
            return waited;
        }
        entry = findLocked(id);  // it may have been removed meanwhile
    }
    if (entry == nullptr) {
        return CAP_ERROR_SENSOR_NOT_FOUND;
    }
    return entry->sensor->startCapture(status, image, extra);
}

int32_t BxCaptureUpek::stopCapture(const char *id) {
    MutexLock lock(lock_);
    SensorEntry *entry = findLocked(id);
    if (entry != nullptr && entry->sensor->isStopping()) {
        if (const int32_t waited = awaitStop(entry); waited != CAP_OK) {
            return waited;
        }
        entry = findLocked(id);
    }
    if (entry == nullptr) {
        return CAP_ERROR_SENSOR_NOT_FOUND;
    }
    if (entry->sensor->state() != ReaderState::Capturing) {
        return CAP_ERROR_NOT_CAPTURING;
    }
    if (wouldWaitForCaller(entry)) {
        return CAP_ERROR_OWN_THREAD;  // also on the reader's own capture thread
    }
    entry->sensor->requestStop();  // Capturing, and not on its capture thread: cannot fail
    finishStop(entry, true);
    return CAP_OK;
}

// ---- lifecycle -----------------------------------------------------------------------------

int32_t BxCaptureUpek::initialize(PlugCallback plug) {
    {
        MutexLock lock(lock_);
        if (state_ != State::Stopped) {
            return CAP_ERROR_ALREADY_INITIALIZED;
        }
        state_ = State::Starting;
    }
    if (ABSInitialize() != ABS_STATUS_OK) {
        MutexLock lock(lock_);
        state_ = State::Stopped;
        return CAP_ERROR_START_FAILED;
    }
    stop_.store(false);
    plug_ = plug;
    {
        // Running is set before the lock is released, and the monitor's first pass needs the
        // lock, so no event reaches the host before the driver counts as running.
        MutexLock lock(lock_);
        monitor_.reset(new (std::nothrow) Thread(this));
        if (monitor_ != nullptr && monitor_->start()) {
            state_ = State::Running;
            return CAP_OK;
        }
        monitor_.reset();
    }
    // Still Starting, so no other initialize or finalize acts meanwhile; the library is called
    // without the registry lock, as every call is but a reader's open (and the close that undoes
    // it when its capture thread cannot start).
    ABSTerminate();
    MutexLock lock(lock_);
    state_ = State::Stopped;
    return CAP_ERROR_START_FAILED;
}

int32_t BxCaptureUpek::finalize() {
    MutexLock lock(lock_);
    if (state_ != State::Running) {
        return CAP_ERROR_NOT_INITIALIZED;  // also while starting, and while another finalize runs
    }
    if (callerIsDriverThread()) {
        return CAP_ERROR_OWN_THREAD;  // it would wait for the calling thread itself
    }
    state_ = State::Finalizing;
    stop_.store(true);
    monitorWake_.notifyAll();
    Thread *monitor = monitor_.get();  // only finalize resets it, and only this one runs
    {
        MutexUnlock unlocked(lock_);
        monitor->join();
    }
    monitor_.reset();

    // Lookups fail from here. Calls already using a reader (a stop, and whoever waits for it)
    // finish first; then only this thread touches the registry.
    state_ = State::Emptying;
    registryChanged_.wait(lock_, [this]() BX_REQUIRES(lock_) {
        for (const SensorEntry *entry = registry_; entry != nullptr; entry = entry->next) {
            if (entry->pins != 0) {
                return false;
            }
        }
        return true;
    });
    // Every capture is stopped and cancelled before any is waited for, so they end side by side.
    for (SensorEntry *entry = registry_; entry != nullptr; entry = entry->next) {
        if (entry->sensor->requestStop() == CAP_OK) {
            MutexUnlock unlocked(lock_);
            entry->sensor->cancelGrab();
        }
    }
    while (SensorEntry *entry = registry_) {
        registry_ = entry->next;
        entry->next = retiring_;
        retiring_ = entry;
        retire(entry);
    }
    {
        MutexUnlock unlocked(lock_);
        ABSTerminate();
    }
    state_ = State::Stopped;
    return CAP_OK;
}

}  // namespace bx
