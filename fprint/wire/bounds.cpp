// Runs in both processes (libbsapi.so and its helper).
// The shared bounds and their deadline arithmetic.
#include "fprint/wire/bounds.h"

#include <cstdlib>

namespace bxfprint {
namespace {

uint32_t boundFromEnvironment(const char *name, uint32_t fallback) {
    const char *text = std::getenv(name);
    if (text != nullptr && *text != '\0') {
        char *end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (end != nullptr && *end == '\0' && value > 0 && value < 3600000ul) {
            return static_cast<uint32_t>(value);
        }
    }
    return fallback;
}

}  // namespace

Bounds boundsFromEnvironment() {
    return Bounds{boundFromEnvironment("BXFPRINT_DEVICE_BOUND_MS", 15000),
                  boundFromEnvironment("BXFPRINT_HELPER_BOUND_MS", 10000),
                  boundFromEnvironment("BXFPRINT_START_BOUND_MS", 5000)};
}

int64_t millisecondsUntil(const timespec &deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000 + 1;
}

uint32_t remainingMs(const timespec &deadline) {
    const int64_t left = millisecondsUntil(deadline);
    return left > 0 ? static_cast<uint32_t>(left) : 0u;
}

uint64_t millisecondsBetween(const timespec &from, const timespec &to) {
    return static_cast<uint64_t>((to.tv_sec - from.tv_sec) * 1000 +
                                 (to.tv_nsec - from.tv_nsec) / 1000000);
}

}  // namespace bxfprint
