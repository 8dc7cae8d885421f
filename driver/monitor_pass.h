// One hot-plug monitor pass's lookups: the listed and the registered device strings, each sorted
// once, so that a pass costs O(n log n) comparisons rather than O(n * m).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "reader/bsapi.h"

namespace bx {

struct SensorEntry;

// A device string and its length, as a pass compares them.
struct DeviceKey {
    const char *text;
    size_t length;
};

// Built once per pass by the monitor, then read by it alone; it keeps pointers into the list and
// into the registry's entries, so it lives no longer than the pass that built it (the monitor is
// the only thread that unlinks entries while the driver runs, and frees the list after the pass).
class PassIndex {
  public:
    // Sorts the list's items and the device strings of `registry` as it is now (the caller holds
    // the registry lock). False without memory for the tables: the caller skips the pass, which
    // the next one makes up for.
    bool build(const AbsDeviceList *list, const SensorEntry *registry);

    uint32_t listCount() const { return list_->count; }
    DeviceKey listItem(uint32_t i) const;  // in list order
    bool isListed(const DeviceKey &key) const;
    bool wasRegistered(const DeviceKey &key) const;   // when build ran
    bool isFirstListing(const DeviceKey &key) const;  // not a later copy of a listed string

  private:
    const AbsDeviceList *list_ = nullptr;
    std::unique_ptr<DeviceKey[]> keys_;  // the listed keys, then the registered ones
    uint32_t listedCount_ = 0;
    uint32_t registeredCount_ = 0;
};

}  // namespace bx
