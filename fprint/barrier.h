// The exception barriers of this library and its helper, both made of the project's one barrier
// (threads/exception_barrier.h): nothing may unwind into C code. Two kinds: entryBarrier at each
// C entry point (an ABS call, the helper's main), callbackBarrier at each callback GLib or
// libfprint makes into our code.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "fprint/status.h"
#include "threads/exception_barrier.h"

namespace bxfprint {

// Writes why a callback's body threw to the helper's debug log (defined in helper/log.cpp).
void logBarrier(const char *where, const char *what);

// The barrier of a C entry point: its body's status, kNoMemory when it ran out of memory,
// kFailed when it threw anything else; a thread cancellation's unwind goes on (bx::barrier).
template <typename Body>
int32_t entryBarrier(Body &&body) {
    return bx::barrier(
        [&]() -> int32_t {
            try {
                return body();
            } catch (const std::bad_alloc &) {
                return kNoMemory;
            }
        },
        int32_t{kFailed});
}

// The barrier of a callback from GLib or libfprint, which cannot unwind: false when `body`
// threw (logged with its reason when it says one); the caller then finishes what the callback
// was for. A thread cancellation's unwind goes on (bx::barrier).
template <typename Body>
bool callbackBarrier(const char *where, Body &&body) {
    return bx::barrier(
        [&] {
            try {
                body();
                return true;
            } catch (const std::exception &error) {
                logBarrier(where, error.what());
                return false;
            }
        },
        false);
}

}  // namespace bxfprint
