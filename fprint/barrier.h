// The exception barrier of every callback that GLib or libfprint makes into this library.
#pragma once

#include <exception>

#include "fprint/log.h"

namespace bxfprint {

// The one barrier of a GLib callback: libfprint and GLib cannot unwind, so nothing may leave.
// Returns false when `body` threw; the caller then finishes what the callback was for.
template <typename Body>
bool guarded(const char *where, Body &&body) noexcept {
    try {
        body();
        return true;
    } catch (const std::exception &error) {
        debugLog("%s: %s", where, error.what());
    } catch (...) {
        debugLog("%s: unknown exception", where);
    }
    return false;
}

}  // namespace bxfprint
