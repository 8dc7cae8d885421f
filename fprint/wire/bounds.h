// Runs in both processes (libbsapi.so and its helper).
// The bounds both sides must agree on, read from the one environment the helper inherits from the
// library, and the arithmetic of their deadlines.
#pragma once

#include <time.h>

#include <cstdint>

namespace bxfprint {

// Bounds, in ms. `device` is the helper's own bound on each wait on libfprint; a reply that needs
// k such waits comes within k * device + alive. A helper that sends nothing for `alive` after a
// ping counts as hung. `start`: a new helper's first word (sent before it loads libfprint) comes
// within it.
struct Bounds {
    uint32_t device;
    uint32_t alive;
    uint32_t start;
    uint32_t replyWithin(uint32_t waits) const { return waits * device + alive; }
};

// The bounds the environment sets now: BXFPRINT_DEVICE_BOUND_MS (15000), BXFPRINT_HELPER_BOUND_MS
// (10000), BXFPRINT_START_BOUND_MS (5000); a value that is not a whole number of ms between 1 and
// an hour keeps its default.
Bounds boundsFromEnvironment();

// Deadlines on the monotonic clock, as bx::CondVar::deadlineAfter makes them.
// The ms left until `deadline`, rounded up so that a wait of that long reaches it; 0 or less
// once it has passed.
int64_t millisecondsUntil(const timespec &deadline);
// millisecondsUntil, never below 0.
uint32_t remainingMs(const timespec &deadline);
// The whole ms from `from` to `to` (to not before from).
uint64_t millisecondsBetween(const timespec &from, const timespec &to);

}  // namespace bxfprint
