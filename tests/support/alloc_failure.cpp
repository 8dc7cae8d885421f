// Replaces the global allocation functions (all on malloc/free, so they stay consistent with
// each other and with AddressSanitizer) and lets a test fail one chosen non-throwing allocation.
// Not usable under ThreadSanitizer, whose runtime defines these functions itself.
#include "support/alloc_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> failAt{0};        // 0: never; else the count at which to fail
std::atomic<uint64_t> nothrowCount{0};  // non-throwing allocations since armed

void *allocate(std::size_t size) {
    return std::malloc(size != 0 ? size : 1);
}

void *allocateNothrow(std::size_t size) {
    const uint64_t count = nothrowCount.fetch_add(1) + 1;
    if (count == failAt.load()) {
        return nullptr;
    }
    return allocate(size);
}

void *allocateOrThrow(std::size_t size) {
    void *memory = allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

namespace bxtest {

void failNthNothrowAllocation(uint64_t nth) {
    nothrowCount.store(0);
    failAt.store(nth);
}

uint64_t nothrowAllocationsSinceArmed() {
    return nothrowCount.load();
}

}  // namespace bxtest

void *operator new(std::size_t size) {
    return allocateOrThrow(size);
}
void *operator new[](std::size_t size) {
    return allocateOrThrow(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocateNothrow(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocateNothrow(size);
}
void operator delete(void *memory) noexcept {
    std::free(memory);
}
void operator delete[](void *memory) noexcept {
    std::free(memory);
}
void operator delete(void *memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void *memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void *memory, const std::nothrow_t &) noexcept {
    std::free(memory);
}
void operator delete[](void *memory, const std::nothrow_t &) noexcept {
    std::free(memory);
}
