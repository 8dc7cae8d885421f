// Runs in the helper process.
// Log routing (the helper's lines and libfprint's go to stderr under BXFPRINT_DEBUG, or nowhere),
// and the barrier of each callback GLib or libfprint makes into our code, which logs why it threw.
#pragma once

#include <glib.h>

#include <exception>

#include "threads/exception_barrier.h"

namespace bxfprint {

// Routes libfprint's GLib log domains to a handler that is silent unless BXFPRINT_DEBUG is set.
void debugLog(const char *format, ...) G_GNUC_PRINTF(1, 2);

// Installed by Backend::start() and removed by Backend::stop(), which the caller serialises.
void installLogHandlers();
void removeLogHandlers();

// Writes why a callback's body threw to the debug log.
void logBarrier(const char *where, const char *what);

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
