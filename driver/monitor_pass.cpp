// The hot-plug monitor: its loop, and each pass that keeps the sensor registry equal to what the
// reader library lists (new readers added in list order, gone ones removed newest first).
#include "driver/monitor_pass.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "driver/capture_upek.h"
#include "driver/host_call.h"

namespace bx {
namespace {

// Process-wide, never reset: a reader seen again after a finalize gets a fresh id. Moved by
// monitor passes with a load and a later store, not in one step, so ids stay unique while one
// pass runs at a time in the process: the plug-in's one driver's monitor, or a test's or a
// benchmark's runOnePass on a stopped driver (and setSensorCounterForTesting).
std::atomic<int32_t> sensorCounter{0};

DeviceKey keyOf(const SensorEntry *entry) {
    return DeviceKey{entry->device, std::strlen(entry->device)};
}

// Device strings compared by length, then bytes: the order of the sorted lookups.
bool keyLess(const DeviceKey &a, const DeviceKey &b) {
    if (a.length != b.length) {
        return a.length < b.length;
    }
    return std::memcmp(a.text, b.text, a.length) < 0;
}

// The same, with ties broken by address, so equal strings of one list keep their list order.
bool keyBeforeInList(const DeviceKey &a, const DeviceKey &b) {
    if (keyLess(a, b) || keyLess(b, a)) {
        return keyLess(a, b);
    }
    return a.text < b.text;
}

}  // namespace

// ---- the pass's lookups ----------------------------------------------------------------------

bool PassIndex::build(const AbsDeviceList *list, const SensorEntry *registry) {
    list_ = list;
    uint32_t entries = 0;
    for (const SensorEntry *entry = registry; entry != nullptr; entry = entry->next) {
        ++entries;
    }
    keys_.reset(new (std::nothrow) DeviceKey[size_t{list->count} + entries + 1]);
    if (!keys_) {
        return false;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        keys_[listedCount_++] = listItem(i);
    }
    DeviceKey *registered = keys_.get() + listedCount_;
    for (const SensorEntry *entry = registry; entry != nullptr; entry = entry->next) {
        registered[registeredCount_++] = keyOf(entry);
    }
    std::sort(keys_.get(), keys_.get() + listedCount_, keyBeforeInList);
    std::sort(registered, registered + registeredCount_, keyLess);
    return true;
}

DeviceKey PassIndex::listItem(uint32_t i) const {
    const char *item = absDeviceListItem(list_, i);
    return DeviceKey{item, strnlen(item, ABS_DEVICE_ITEM_SIZE)};
}

bool PassIndex::isListed(const DeviceKey &key) const {
    return std::binary_search(keys_.get(), keys_.get() + listedCount_, key, keyLess);
}

bool PassIndex::wasRegistered(const DeviceKey &key) const {
    const DeviceKey *registered = keys_.get() + listedCount_;
    return std::binary_search(registered, registered + registeredCount_, key, keyLess);
}

bool PassIndex::isFirstListing(const DeviceKey &key) const {
    const DeviceKey *begin = keys_.get();
    const DeviceKey *end = begin + listedCount_;
    const DeviceKey *first = std::lower_bound(begin, end, key, keyLess);
    return first != end && first->text == key.text;
}

// ---- the monitor -----------------------------------------------------------------------------

void BxCaptureUpek::setSensorCounterForTesting(int32_t last) {
    sensorCounter.store(last);
}

int32_t BxCaptureUpek::run() {
    while (!stop_.load()) {
        waitForStop(runOnePass() ? kPassPeriodMs : failedEnumerationBackoffMs_);
    }
    return 0;
}

void BxCaptureUpek::waitForStop(uint32_t milliseconds) {
    MutexLock lock(lock_);
    const timespec deadline = CondVar::deadlineAfter(milliseconds);
    while (!stop_.load() && !CondVar::passed(deadline)) {
        monitorWake_.waitUntil(lock_, deadline);
    }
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
    PassIndex index;
    bool built = false;
    {
        MutexLock lock(lock_);
        built = index.build(list, registry_);
    }
    if (built) {
        addNewReaders(index);
        removeGoneReaders(index);
    }
    // Without memory for the lookups the pass changes nothing; the next one, after the usual
    // period, makes up for it.
    ABSFree(list);
    return true;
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
        if (index.isListed(keyOf(entry))) {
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
