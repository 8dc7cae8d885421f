// The driver's lifecycle, its sensor registry, the routing of per-sensor calls, and the hot-plug
// monitor that keeps the registry equal to what the reader library reports.
#include "driver/capture_upek.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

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

bool BxCaptureUpek::waitWouldDeadlock(uint64_t awaited) {
    const uint64_t self = currentThreadToken();
    uint64_t next = awaited;
    // Each thread waits for one thing at a time, so the recorded waits form chains.
    for (int hops = 0; hops < 4096; ++hops) {
        if (next == self) {
            return true;
        }
        const Wait *wait = waits_;
        while (wait != nullptr && wait->waiter != next) {
            wait = wait->next;
        }
        if (wait == nullptr) {
            return false;
        }
        next = wait->awaited;
    }
    return true;
}

void BxCaptureUpek::recordWait(Wait &wait, uint64_t awaited) {
    wait.waiter = currentThreadToken();
    wait.awaited = awaited;
    wait.next = waits_;
    waits_ = &wait;
}

void BxCaptureUpek::eraseWaitsFor(uint64_t awaited) {
    Wait **link = &waits_;
    while (*link != nullptr) {
        if ((*link)->awaited == awaited) {
            *link = (*link)->next;  // its waiter finds it gone when it wakes
        } else {
            link = &(*link)->next;
        }
    }
}

void BxCaptureUpek::eraseWait(Wait &wait) {
    Wait **link = &waits_;
    while (*link != nullptr && *link != &wait) {
        link = &(*link)->next;
    }
    if (*link == &wait) {
        *link = wait.next;
    }
}

bool BxCaptureUpek::callerIsOwnThread() {
    if (monitor_ != nullptr && monitor_->isCurrent()) {
        return true;
    }
    for (const SensorEntry *entry = registry_; entry != nullptr; entry = entry->next) {
        if (entry->sensor->runsOnCallingThread()) {
            return true;
        }
    }
    return removing_ != nullptr && removing_->sensor->runsOnCallingThread();
}

void BxCaptureUpek::unpin(SensorEntry *entry) {
    if (--entry->users == 0) {
        registryChanged_.notifyAll();
    }
}

int32_t BxCaptureUpek::waitWhileStopping(SensorEntry *entry) {
    while (entry->stopping) {
        if (waitWouldDeadlock(entry->stopper)) {
            return CAP_ERROR_OWN_THREAD;
        }
        Wait wait;
        recordWait(wait, entry->stopper);
        ++entry->users;
        registryChanged_.wait(lock_);
        eraseWait(wait);
        const bool gone = !entry->linked || closing_;
        unpin(entry);
        if (gone) {
            return CAP_ERROR_SENSOR_NOT_FOUND;
        }
    }
    return CAP_OK;
}

void BxCaptureUpek::waitUntilUnused(SensorEntry *entry) {
    while (entry->users > 0) {
        Wait wait;
        recordWait(wait, entry->stopping ? entry->stopper : 0);
        registryChanged_.wait(lock_);
        eraseWait(wait);
    }
}

void BxCaptureUpek::retire(SensorEntry *entry) {
    // The entry is unlinked and unused, and removing_ points to it. Its reader's capture is
    // stopped in the same steps as stopCapture, so that other threads asking whose
    // thread they are on still see the capture thread until it has been joined.
    BxSensorUpek *sensor = entry->sensor;
    Wait wait;
    bool joining = false;
    bool alreadyCancelled = false;
    {
        MutexLock lock(lock_);
        // -12 with a capture thread: finalize has already stopped and cancelled it.
        alreadyCancelled = sensor->requestStop() == CAP_ERROR_NOT_CAPTURING;
        joining = sensor->hasCaptureThread();
        if (joining) {
            recordWait(wait, sensor->captureThreadToken());
        }
    }
    if (joining) {
        sensor->awaitLoopEnd(alreadyCancelled);
        {
            // Erased before the join: once joined, the thread's identity may be handed out again.
            MutexLock lock(lock_);
            eraseWait(wait);
        }
        sensor->joinThread();
    }
    {
        MutexLock lock(lock_);
        if (joining) {
            sensor->releaseThread();
        }
        removing_ = nullptr;
    }
    delete sensor;
    delete entry;
}

// ---- per-sensor operations -------------------------------------------------------------------

SensorEntry *BxCaptureUpek::findLocked(const char *id) {
    if (id == nullptr || closing_) {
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
    if (entry == nullptr) {
        return CAP_ERROR_SENSOR_NOT_FOUND;
    }
    if (int32_t waited = waitWhileStopping(entry); waited != CAP_OK) {
        return waited;
    }
    return entry->sensor->startCapture(status, image, extra);
}

int32_t BxCaptureUpek::stopCapture(const char *id) {
    lock_.lock();
    SensorEntry *entry = findLocked(id);
    if (entry == nullptr) {
        lock_.unlock();
        return CAP_ERROR_SENSOR_NOT_FOUND;
    }
    if (int32_t waited = waitWhileStopping(entry); waited != CAP_OK) {
        lock_.unlock();
        return waited;
    }
    BxSensorUpek *sensor = entry->sensor;
    if (!sensor->capturing()) {
        lock_.unlock();
        return CAP_ERROR_NOT_CAPTURING;
    }
    const uint64_t captureThread = sensor->captureThreadToken();
    if (waitWouldDeadlock(captureThread)) {
        lock_.unlock();
        return CAP_ERROR_OWN_THREAD;
    }
    if (int32_t requested = sensor->requestStop(); requested != CAP_OK) {
        lock_.unlock();
        return requested;
    }
    entry->stopping = true;
    entry->stopper = currentThreadToken();
    ++entry->users;
    Wait wait;
    recordWait(wait, captureThread);
    lock_.unlock();

    sensor->awaitLoopEnd();
    lock_.lock();
    eraseWait(wait);  // before the join: once joined, the thread's identity may be handed out again
    lock_.unlock();
    sensor->joinThread();

    lock_.lock();
    sensor->releaseThread();
    entry->stopping = false;
    // Whoever waited for this stop no longer waits for this thread, even before it has woken up
    // to say so; a stale record would make this thread's next call look like a self-wait.
    eraseWaitsFor(currentThreadToken());
    registryChanged_.notifyAll();
    unpin(entry);
    lock_.unlock();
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
    Thread *monitor = new (std::nothrow) Thread(this);
    MutexLock lock(lock_);
    monitor_ = monitor;
    if (monitor != nullptr && monitor->start()) {
        state_ = State::Running;
        return CAP_OK;
    }
    monitor_ = nullptr;
    delete monitor;
    ABSTerminate();
    state_ = State::Stopped;
    return CAP_ERROR_START_FAILED;
}

int32_t BxCaptureUpek::finalize() {
    Thread *monitor = nullptr;
    {
        MutexLock lock(lock_);
        if (state_ == State::Stopped || state_ == State::Starting) {
            return CAP_ERROR_NOT_INITIALIZED;
        }
        if (callerIsOwnThread()) {
            return CAP_ERROR_OWN_THREAD;
        }
        if (state_ == State::Finalizing) {
            return CAP_ERROR_NOT_INITIALIZED;
        }
        state_ = State::Finalizing;
        stop_.store(true);
        monitorWake_.notifyAll();
        monitor = monitor_;
    }
    monitor->join();  // the monitor's current pass ends; its wait ends at once

    {
        MutexLock lock(lock_);
        monitor_ = nullptr;
        delete monitor;
        // From here lookups fail, so no new call can use a reader; calls already using one
        // (a stop waiting for its capture thread) finish first.
        closing_ = true;
        for (;;) {
            const SensorEntry *busy = registry_;
            while (busy != nullptr && busy->users == 0) {
                busy = busy->next;
            }
            if (busy == nullptr) {
                break;
            }
            registryChanged_.wait(lock_);
        }
        for (SensorEntry *entry = registry_; entry != nullptr; entry = entry->next) {
            entry->sensor->requestStop();
        }
    }
    // Cancel every grab before waiting for any, so the captures end side by side. Only this
    // thread changes the registry now; the lock is taken to step, not held while calling out.
    SensorEntry *entry = nullptr;
    bool started = false;
    {
        MutexLock lock(lock_);
        entry = registry_;
        started = entry != nullptr && entry->sensor->hasCaptureThread();
    }
    while (entry != nullptr) {
        if (started) {
            entry->sensor->cancelGrab();
        }
        MutexLock lock(lock_);
        entry = entry->next;
        started = entry != nullptr && entry->sensor->hasCaptureThread();
    }
    for (;;) {
        {
            MutexLock lock(lock_);
            entry = registry_;
            if (entry == nullptr) {
                break;
            }
            registry_ = entry->next;
            entry->linked = false;
            removing_ = entry;
        }
        retire(entry);
    }
    ABSTerminate();
    MutexLock lock(lock_);
    closing_ = false;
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
    listed.reset(new (std::nothrow) DeviceKey[list->count + 1]);
    registered.reset(new (std::nothrow) DeviceKey[entries + 1]);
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
            entry->linked = true;
            registry_ = entry;
        }
        if (plug_ != nullptr) {
            plug_(entry->id, SENSOR_EVENT_PLUGGED);
        }
    }
}

void BxCaptureUpek::removeGoneReaders(const PassIndex &index) {
    // Only the monitor links and unlinks, so the walk's own pointers stay valid between locks.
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
        if (plug_ != nullptr) {
            plug_(entry->id, SENSOR_EVENT_UNPLUGGED);  // still findable during the event
        }
        SensorEntry *next = nullptr;
        {
            MutexLock lock(lock_);
            next = entry->next;
            if (previous != nullptr) {
                previous->next = next;
            } else {
                registry_ = next;
            }
            entry->linked = false;
            removing_ = entry;
            waitUntilUnused(entry);
        }
        retire(entry);
        entry = next;
    }
}

}  // namespace bx
