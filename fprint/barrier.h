// The exception barriers of this library and its helper: nothing may unwind into C code. One
// vocabulary, two kinds: entryBarrier at each C entry point (an ABS call, the helper's main),
// callbackBarrier at each callback GLib or libfprint makes into our code.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "fprint/status.h"

namespace bxfprint {

// Writes why a callback's body threw to the helper's debug log (defined in helper/log.cpp).
void logBarrier(const char *where, const char *what);

// The one barrier of a C entry point: its body's status, kNoMemory when it ran out of memory,
// kFailed when it threw anything else.
template <typename Body>
int32_t entryBarrier(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return kNoMemory;
    } catch (...) {
        return kFailed;
    }
}

// The one barrier of a callback from GLib or libfprint, which cannot unwind: false when `body`
// threw; the caller then finishes what the callback was for.
template <typename Body>
bool callbackBarrier(const char *where, Body &&body) noexcept {
    try {
        body();
        return true;
    } catch (const std::exception &error) {
        logBarrier(where, error.what());
    } catch (...) {
        logBarrier(where, "unknown exception");
    }
    return false;
}

}  // namespace bxfprint
