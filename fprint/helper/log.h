// Log routing: this library's lines and libfprint's go to stderr under BXFPRINT_DEBUG, or nowhere.
#pragma once

#include <glib.h>

namespace bxfprint {

// Routes libfprint's GLib log domains to a handler that is silent unless BXFPRINT_DEBUG is set.
void debugLog(const char *format, ...) G_GNUC_PRINTF(1, 2);

// Installed by Backend::start() and removed by Backend::stop(), which the caller serialises.
void installLogHandlers();
void removeLogHandlers();

}  // namespace bxfprint
