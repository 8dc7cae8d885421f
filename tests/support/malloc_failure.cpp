// The program's malloc, calloc and realloc, forwarding to glibc's own unless an armed failure is
// due for the calling code.
#include "support/malloc_failure.h"

#include <link.h>

#include <atomic>
#include <cerrno>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *memory, size_t size);
void __libc_free(void *memory);
}

namespace bxtest::mallocfail {
namespace {

struct Range {
    uintptr_t begin, end;
};
constexpr int kMostRanges = 16;
// Written by addCode() while no failure is armed, read by every allocating thread.
Range ranges[kMostRanges];
std::atomic<int> rangeCount{0};
std::atomic<uint64_t> failAt{0};  // 0: never; else the eligible allocation to fail
std::atomic<uint64_t> counted{0};
std::atomic<bool> happened{false};  // the armed failure has happened

struct Choice {
    bool (*chosen)(const char *, void *);
    void *context;
};

int collect(dl_phdr_info *info, size_t, void *data) {
    const Choice &choice = *static_cast<const Choice *>(data);
    const char *path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (!choice.chosen(path, choice.context)) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        const int slot = rangeCount.load();
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0 && slot < kMostRanges) {
            ranges[slot] = {info->dlpi_addr + segment.p_vaddr,
                            info->dlpi_addr + segment.p_vaddr + segment.p_memsz};
            rangeCount.store(slot + 1);
        }
    }
    return 0;
}

}  // namespace

int addCode(bool (*chosen)(const char *path, void *context), void *context) {
    Choice choice{chosen, context};
    dl_iterate_phdr(&collect, &choice);
    return rangeCount.load();
}

void arm(uint64_t nth) {
    failAt.store(0);
    counted.store(0);
    happened.store(false);
    failAt.store(nth);
}

void disarm() {
    failAt.store(0);
}

uint64_t eligible() {
    return counted.load();
}

bool failed() {
    return happened.load();
}

bool shouldFail(const void *caller) {
    if (failAt.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    const auto address = reinterpret_cast<uintptr_t>(caller);
    for (int i = 0; i < rangeCount.load(); ++i) {
        if (address >= ranges[i].begin && address < ranges[i].end) {
            if (counted.fetch_add(1) + 1 == failAt.load()) {
                happened.store(true);
                errno = ENOMEM;  // as malloc says it has failed
                return true;
            }
            return false;
        }
    }
    return false;
}

}  // namespace bxtest::mallocfail

// The loader uses the program's allocator once it is running; these forward to glibc's own.
extern "C" __attribute__((visibility("default"))) void *malloc(size_t size) {
    return bxtest::mallocfail::shouldFail(__builtin_return_address(0)) ? nullptr
                                                                       : __libc_malloc(size);
}
extern "C" __attribute__((visibility("default"))) void *calloc(size_t count, size_t size) {
    return bxtest::mallocfail::shouldFail(__builtin_return_address(0)) ? nullptr
                                                                       : __libc_calloc(count, size);
}
extern "C" __attribute__((visibility("default"))) void *realloc(void *memory, size_t size) {
    return bxtest::mallocfail::shouldFail(__builtin_return_address(0))
               ? nullptr
               : __libc_realloc(memory, size);
}
extern "C" __attribute__((visibility("default"))) void free(void *memory) {
    __libc_free(memory);
}
