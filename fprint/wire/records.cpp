// Runs in both processes (libbsapi.so and its helper).
// The records handed to callers: every one made here is remembered, so that ABSFree releases only
// what this library handed out.
#include "fprint/wire/records.h"

#include <cstdlib>
#include <new>
#include <unordered_set>

#include "threads/mutex.h"

namespace bxfprint {
namespace {

bx::Mutex recordsMutex;  // guards records: every list and image handed out and not yet freed
std::unordered_set<void *> records BX_GUARDED_BY(recordsMutex);

}  // namespace

void *allocateRecord(size_t bytes) {
    void *memory = std::malloc(bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    try {
        bx::MutexLock lock(recordsMutex);
        records.insert(memory);
    } catch (const std::bad_alloc &) {
        std::free(memory);
        return nullptr;
    }
    return memory;
}

bool releaseRecord(void *memory) {
    {
        bx::MutexLock lock(recordsMutex);
        if (records.erase(memory) == 0) {
            return false;
        }
    }
    std::free(memory);
    return true;
}

}  // namespace bxfprint
