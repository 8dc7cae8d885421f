// Runs in the helper process.
// The helper's resource limits: what a driver gone wrong may take of the station, each with why.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fprint/helper/sandbox.h"

namespace bxfprint::sandbox::detail {
namespace {

// A helper (one reader's, or the listing one with none open) maps about half a gigabyte: its
// threads' stacks and malloc's arenas, mostly reserved, not used; an image is at most 4 MiB.
constexpr rlim_t kAddressSpace = rlim_t{4} << 30;
// The helper holds its socket, a USB node, GLib's and libusb's wakeups: a few dozen at most.
constexpr rlim_t kOpenFiles = 256;

// Lowers both limits (never raises one the host set lower): the hard one too, so that nothing in
// the helper can lift it again.
std::string lower(int resource, rlim_t to, const char *name) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) {
        return std::string(name) + ": " + std::strerror(errno);
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < to) {
        to = limit.rlim_max;
    }
    limit.rlim_cur = to;
    limit.rlim_max = to;
    if (setrlimit(resource, &limit) != 0) {
        return std::string(name) + ": " + std::strerror(errno);
    }
    return "";
}

}  // namespace

std::string applyLimits() {
    // A core would hold the fingerprint images in the helper's memory.
    std::string why = lower(RLIMIT_CORE, 0, "RLIMIT_CORE");
    // A driver made to allocate without end fails its allocation here (and the helper is
    // replaced) instead of taking the station's memory. ASan and TSan reserve terabytes of
    // shadow memory up front: their builds keep the host's limit.
    if (why.empty() && !kSanitizerRuntime) {
        why = lower(RLIMIT_AS, kAddressSpace, "RLIMIT_AS");
    }
    // A driver made to open descriptors without end runs out here, not in the station's table.
    if (why.empty()) {
        why = lower(RLIMIT_NOFILE, kOpenFiles, "RLIMIT_NOFILE");
    }
    return why;
}

}  // namespace bxfprint::sandbox::detail
