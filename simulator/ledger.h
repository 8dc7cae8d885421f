// The ledger of what the library handed out: device lists and images, live until ABSFree, and the
// recently freed addresses that tell a double free from a free of something never handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "simulator/library_lock.h"

namespace bxsim {

enum class MemoryKind { List, Image };

class Ledger {
  public:
    enum class Return { Taken, DoubleFree, Unknown };

    // Records `memory` as handed out; `counted` false for memory made for a grab that began
    // before the last clear (it is freeable, not outstanding). May throw std::bad_alloc, and
    // then records nothing.
    void handOut(const void *memory, MemoryKind kind, bool counted) BX_REQUIRES(libraryLock);

    // Takes `memory` back. Taken: the caller passes it to free() (after letting the lock go);
    // anything else is counted and must never reach free().
    Return takeBack(const void *memory) BX_REQUIRES(libraryLock);

    uint32_t listsOutstanding() const BX_REQUIRES(libraryLock) { return lists_; }
    uint32_t imagesOutstanding() const BX_REQUIRES(libraryLock) { return images_; }
    uint32_t doubleFrees() const BX_REQUIRES(libraryLock) { return doubleFrees_; }
    uint32_t unknownFrees() const BX_REQUIRES(libraryLock) { return unknownFrees_; }

    // Stops counting what is out (it stays freeable) and forgets the freed addresses.
    void clear() BX_REQUIRES(libraryLock);
    // Frees everything still out: for unloading, when no caller can hold it any more.
    void freeAll() BX_REQUIRES(libraryLock);

  private:
    struct Allocation {
        MemoryKind kind;
        uint64_t generation;  // 0: never counted; else the clear() count it was counted in
    };

    void rememberFreed(const void *memory) BX_REQUIRES(libraryLock);

    uint64_t generation_ BX_GUARDED_BY(libraryLock) = 1;
    std::unordered_map<const void *, Allocation> live_ BX_GUARDED_BY(libraryLock);
    std::unordered_map<const void *, uint64_t> freed_
        BX_GUARDED_BY(libraryLock);  // address -> serial of its free
    std::vector<std::pair<const void *, uint64_t>> freedOrder_
        BX_GUARDED_BY(libraryLock);  // ring, oldest at freedNext_
    size_t freedNext_ BX_GUARDED_BY(libraryLock) = 0;
    uint64_t freeSerial_ BX_GUARDED_BY(libraryLock) = 0;
    uint32_t lists_ BX_GUARDED_BY(libraryLock) = 0;
    uint32_t images_ BX_GUARDED_BY(libraryLock) = 0;
    uint32_t doubleFrees_ BX_GUARDED_BY(libraryLock) = 0;
    uint32_t unknownFrees_ BX_GUARDED_BY(libraryLock) = 0;
};

}  // namespace bxsim
