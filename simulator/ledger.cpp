// The ledger of lists and images handed out, and of the addresses freed lately.
#include "simulator/ledger.h"

#include <cstdlib>

namespace bxsim {
namespace {

// Capacity of the ring of freed addresses; once it is full, each further free pushes out the
// oldest record.
constexpr size_t kFreedRemembered = 65536;

}  // namespace

void Ledger::handOut(const void *memory, MemoryKind kind, bool counted) {
    // Inserted first, so a throwing emplace leaves the counters and freed_ untouched. Generation 0
    // never matches generation_, which starts at 1 and only grows.
    live_.emplace(memory, Allocation{kind, counted ? generation_ : 0});
    freed_.erase(memory);
    if (counted) {
        ++(kind == MemoryKind::List ? lists_ : images_);
    }
}

Ledger::Return Ledger::takeBack(const void *memory) {
    auto found = live_.find(memory);
    if (found == live_.end()) {
        if (freed_.count(memory) != 0) {
            ++doubleFrees_;
            return Return::DoubleFree;
        }
        ++unknownFrees_;
        return Return::Unknown;
    }
    // clear() zeroed the counters, so taking back memory from an earlier generation must not
    // decrement them: the unsigned count would wrap.
    if (found->second.generation == generation_) {
        --(found->second.kind == MemoryKind::List ? lists_ : images_);
    }
    live_.erase(found);
    try {
        rememberFreed(memory);
    } catch (...) {
        // Forgetting a freed address only weakens double-free detection.
    }
    return Return::Taken;
}

void Ledger::rememberFreed(const void *memory) {
    const uint64_t serial = ++freeSerial_;
    freed_[memory] = serial;
    if (freedOrder_.size() < kFreedRemembered) {
        freedOrder_.emplace_back(memory, serial);
        return;
    }
    const auto [old, oldSerial] = freedOrder_[freedNext_];
    // An address can sit in several slots. If A is freed as serials 1 and 5, recycling the slot
    // with serial 1 finds 5 in freed_ and keeps the entry.
    if (auto entry = freed_.find(old); entry != freed_.end() && entry->second == oldSerial) {
        freed_.erase(entry);
    }
    freedOrder_[freedNext_] = {memory, serial};
    freedNext_ = (freedNext_ + 1) % kFreedRemembered;
}

void Ledger::clear() {
    // Live entries stay but now carry an old generation, so they remain freeable without being
    // counted.
    ++generation_;
    lists_ = 0;
    images_ = 0;
    doubleFrees_ = 0;
    unknownFrees_ = 0;
    std::unordered_map<const void *, uint64_t>().swap(freed_);
    std::vector<std::pair<const void *, uint64_t>>().swap(freedOrder_);
    freedNext_ = 0;
}

void Ledger::freeAll() {
    for (auto &[memory, allocation] : live_) {
        std::free(const_cast<void *>(memory));
    }
    std::unordered_map<const void *, Allocation>().swap(live_);
    clear();
}

}  // namespace bxsim
