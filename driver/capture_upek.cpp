// The driver's lifecycle, its sensor registry, the routing of per-sensor calls, and the hot-plug
// monitor that keeps the registry equal to what the reader library reports.
#include "driver/capture_upek.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "driver/host_call.h"

namespace bx {
namespace {

// Process-wide, never reset: a reader seen again after a finalize gets a fresh id. Written only
// by the monitor thread (one per running driver).
std::atomic<int32_t> sensorCounter{0};

size_t deviceLength(const char *item) {
    return strnlen(item, ABS_DEVICE_ITEM_SIZE);
}

// Device strings compared by length, then bytes: an order for the pass's sorted lookups.
bool keyLess(const DeviceKey &a, const DeviceKey &b) {
    if (a.length != b.length) {
        return a.length < b.length;
    }
    return std::memcmp(a.text, b.text, a.length) < 0;
}

bool sameDevice(const DeviceKey &a, const DeviceKey &b) {
    return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

// The same, with ties broken by address, so equal strings of one list keep their list order.
bool keyBeforeInList(const DeviceKey &a, const DeviceKey &b) {
    if (keyLess(a, b) || keyLess(b, a)) {
        return keyLess(a, b);
    }
    return a.text < b.text;
}

}  // namespace

BxCaptureUpek::BxCaptureUpek() = default;

void BxCaptureUpek::setSensorCounterForTesting(int32_t last) {
    sensorCounter.store(last);
}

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
// scope lasts. Does nothing on other threads: nobody ever waits for them.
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
        return false;  // nobody waits for a host thread or the monitor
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
    // without the registry lock, as every call that is not a reader's open is.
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

// ---- hot-plug monitor -----------------------------------------------------------------------

int32_t BxCaptureUpek::run() {
    while (!stop_.load()) {
        waitForStop(runOnePass() ? kPassPeriodMs : kFailedEnumerationBackoffMs);
    }
    return 0;
}

void BxCaptureUpek::PassIndex::build(const AbsDeviceList *deviceList, const SensorEntry *registry) {
    list = deviceList;
    registryAtStart = registry;
    uint32_t entries = 0;
    for (const SensorEntry *entry = registry; entry != nullptr; entry = entry->next) {
        ++entries;
    }
    listed.reset(new (std::nothrow) DeviceKey[size_t{list->count} + 1]);
    registered.reset(new (std::nothrow) DeviceKey[size_t{entries} + 1]);
    if (!listed || !registered) {
        listed.reset();  // out of memory: the lookups scan instead
        registered.reset();
        return;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        listed[listedCount++] = listItem(i);
    }
    for (const SensorEntry *entry = registry; entry != nullptr; entry = entry->next) {
        registered[registeredCount++] = DeviceKey{entry->device, std::strlen(entry->device)};
    }
    std::sort(listed.get(), listed.get() + listedCount, keyBeforeInList);
    std::sort(registered.get(), registered.get() + registeredCount, keyLess);
}

DeviceKey BxCaptureUpek::PassIndex::listItem(uint32_t i) const {
    const char *item = absDeviceListItem(list, i);
    return DeviceKey{item, deviceLength(item)};
}

bool BxCaptureUpek::PassIndex::isListed(const DeviceKey &key) const {
    if (listed) {
        return std::binary_search(listed.get(), listed.get() + listedCount, key, keyLess);
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        if (sameDevice(listItem(i), key)) {
            return true;
        }
    }
    return false;
}

bool BxCaptureUpek::PassIndex::wasRegistered(const DeviceKey &key) const {
    if (registered) {
        return std::binary_search(registered.get(), registered.get() + registeredCount, key,
                                  keyLess);
    }
    // Entries added during the pass go before registryAtStart, so this sees the registry as
    // it was; only the monitor (this thread) changes the links.
    for (const SensorEntry *entry = registryAtStart; entry != nullptr; entry = entry->next) {
        if (sameDevice(DeviceKey{entry->device, std::strlen(entry->device)}, key)) {
            return true;
        }
    }
    return false;
}

bool BxCaptureUpek::PassIndex::isFirstListing(const DeviceKey &key) const {
    if (listed) {
        const DeviceKey *first =
            std::lower_bound(listed.get(), listed.get() + listedCount, key, keyLess);
        return first != listed.get() + listedCount && first->text == key.text;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        const DeviceKey item = listItem(i);
        if (sameDevice(item, key)) {
            return item.text == key.text;
        }
    }
    return false;
}

bool BxCaptureUpek::runOnePass() {
    AbsDeviceList *list = nullptr;
    if (ABSEnumerateDevices(kEnumerationMask, &list) != ABS_STATUS_OK || list == nullptr) {
        return false;  // changes nothing, and there is no list to release
    }
    if (list->count == UINT32_MAX) {
        // Not a list any library can have made (its size would not fit in memory): refused like
        // a failed enumeration, so nothing is sized from its count.
        ABSFree(list);
        return false;
    }
    // Both sides sorted once, so a pass costs O(n log n) comparisons rather than O(n * m).
    PassIndex index;
    {
        MutexLock lock(lock_);
        index.build(list, registry_);
    }
    addNewReaders(index);
    removeGoneReaders(index);
    ABSFree(list);
    return true;
}

void BxCaptureUpek::waitForStop(uint32_t milliseconds) {
    MutexLock lock(lock_);
    const timespec deadline = CondVar::deadlineAfter(milliseconds);
    while (!stop_.load() && !CondVar::passed(deadline)) {
        monitorWake_.waitUntil(lock_, deadline);
    }
}

void BxCaptureUpek::addNewReaders(const PassIndex &index) {
    for (uint32_t i = 0; i < index.listCount(); ++i) {
        const DeviceKey key = index.listItem(i);
        const char *device = key.text;
        const size_t length = key.length;
        if (length >= BxSensorUpek::kDeviceSize) {
            continue;  // does not fit the reader's field: never registered
        }
        if (index.wasRegistered(key) || !index.isFirstListing(key)) {
            continue;  // already registered, or listed twice: one reader, one id
        }
        const int32_t number = sensorCounter.load() + 1;
        if (number > kMaxSensorNumber) {
            continue;  // an id would need more digits than its field holds
        }
        SensorEntry *entry = new (std::nothrow) SensorEntry{};
        if (entry == nullptr) {
            continue;  // tried again on the next pass
        }
        const int written =
            std::snprintf(entry->id, sizeof entry->id, "%s%i", name_, static_cast<int>(number));
        if (written < 0 || static_cast<size_t>(written) >= sizeof entry->id) {
            delete entry;  // cannot happen with six digits; never register a truncated id
            continue;
        }
        std::memcpy(entry->device, device, length);
        entry->device[length] = '\0';
        entry->sensor = new (std::nothrow) BxSensorUpek(entry->device, entry->id);
        if (entry->sensor == nullptr) {
            delete entry;
            continue;
        }
        sensorCounter.store(number);
        {
            MutexLock lock(lock_);
            entry->next = registry_;
            registry_ = entry;
        }
        callHost(plug_, entry->id, SENSOR_EVENT_PLUGGED);
    }
}

void BxCaptureUpek::removeGoneReaders(const PassIndex &index) {
    // Only the monitor links and unlinks while the driver runs, so the walk's own pointers stay
    // valid between locks.
    SensorEntry *previous = nullptr;
    SensorEntry *entry = nullptr;
    {
        MutexLock lock(lock_);
        entry = registry_;
    }
    while (entry != nullptr) {
        if (index.isListed(DeviceKey{entry->device, std::strlen(entry->device)})) {
            MutexLock lock(lock_);
            previous = entry;
            entry = entry->next;
            continue;
        }
        callHost(plug_, entry->id, SENSOR_EVENT_UNPLUGGED);  // still findable during the event
        MutexLock lock(lock_);
        SensorEntry *next = entry->next;
        (previous != nullptr ? previous->next : registry_) = next;
        entry->next = retiring_;
        retiring_ = entry;
        retire(entry);
        entry = next;
    }
}

}  // namespace bx
