// Runs in the helper process.
// The log handler of libfprint's and GUsb's GLib domains, and this library's own log lines.
#include "fprint/helper/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bxfprint {
namespace {

// The domains libfprint and its USB layer log to; each gets our handler while the library runs.
constexpr const char *kLogDomains[] = {
    "libfprint",
    "libfprint-SSM",
    "libfprint-aes1610",
    "libfprint-aes2501",
    "libfprint-aes2550",
    "libfprint-aes3k",
    "libfprint-aesX660",
    "libfprint-aeslib",
    "libfprint-assembling",
    "libfprint-context",
    "libfprint-device",
    "libfprint-egis0570",
    "libfprint-elan",
    "libfprint-elanmoc",
    "libfprint-elanspi",
    "libfprint-etes603",
    "libfprint-goodixmoc",
    "libfprint-image",
    "libfprint-image_device",
    "libfprint-nb1010",
    "libfprint-print",
    "libfprint-synaptics",
    "libfprint-upeksonly",
    "libfprint-upektc",
    "libfprint-upektc_img",
    "libfprint-upekts",
    "libfprint-uru4000",
    "libfprint-vcom5s",
    "libfprint-vfs0050",
    "libfprint-vfs101",
    "libfprint-vfs301",
    "libfprint-vfs5011",
    "libfprint-vfs7552",
    "libfprint-virtual_device",
    "libfprint-virtual_device_connection",
    "libfprint-virtual_device_storage",
    "libfprint-virtual_image",
    "GUsb",
};
constexpr size_t kLogDomainCount = sizeof(kLogDomains) / sizeof(kLogDomains[0]);

// Set once by start() before any libfprint code runs; read by the log handler on any thread.
std::atomic<bool> verbose{false};
// Written by start() and stop() only, which the caller serialises.
guint logHandlers[kLogDomainCount];

void onLog(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
    if (verbose.load(std::memory_order_relaxed)) {
        const char *severity = (level & G_LOG_LEVEL_ERROR) != 0      ? "ERROR: "
                               : (level & G_LOG_LEVEL_CRITICAL) != 0 ? "CRITICAL: "
                               : (level & G_LOG_LEVEL_WARNING) != 0  ? "WARNING: "
                                                                     : "";
        std::fprintf(stderr, "bsapi-fprint: %s: %s%s\n", domain != nullptr ? domain : "-", severity,
                     message);
    }
}

}  // namespace

void installLogHandlers() {
    const char *debug = std::getenv("BXFPRINT_DEBUG");
    verbose.store(debug != nullptr && *debug != '\0' && std::strcmp(debug, "0") != 0);
    const auto levels =
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (size_t i = 0; i < kLogDomainCount; ++i) {
        logHandlers[i] = g_log_set_handler(kLogDomains[i], levels, onLog, nullptr);
    }
}

void removeLogHandlers() {
    for (size_t i = 0; i < kLogDomainCount; ++i) {
        g_log_remove_handler(kLogDomains[i], logHandlers[i]);
        logHandlers[i] = 0;
    }
}

void debugLog(const char *format, ...) {
    if (!verbose.load(std::memory_order_relaxed)) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::fputs("bsapi-fprint: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

void logBarrier(const char *where, const char *what) {
    debugLog("%s: %s", where, what);
}

}  // namespace bxfprint
