// Compiled into both processes: which sandbox layers the helpers run with, as the helper decides
// them when it enters and as the library reports them (bxhost check and --version).
#pragma once

#include <cstddef>

namespace bxfprint::sandbox {

struct Layers {
    bool off = false;     // BXFPRINT_SANDBOX=off: none of the layers below
    bool limits = false;  // no core, a cap on address space and open files
    bool seccomp = false;
    int landlockAbi = 0;  // 0: the kernel has no Landlock the helper can use
};

// The first Landlock ABI that restricts every thread of a process at once: a helper's threads
// (GLib's, GUsb's, libusb's) run before it enters, and an older Landlock binds the caller alone.
inline constexpr int kLandlockAllThreads = 8;

// BXFPRINT_SANDBOX=off, the one way to weaken the sandbox (for a person debugging a driver).
bool switchedOff();
// The Landlock ABI the kernel offers (0: none, or forced off in a test build).
int landlockAbi();
// The layers a helper started now enters on this machine.
Layers planned();
// "sandboxed: seccomp, Landlock ABI 6, limits" or "not sandboxed (BXFPRINT_SANDBOX=off)", into
// `out` (truncated to `size`, always terminated); allocates nothing.
void describe(const Layers &layers, char *out, size_t size);

}  // namespace bxfprint::sandbox

// Exported by libbsapi.so beside the eight ABS calls (library/api.cpp), for a host that wants to
// say how the helpers run (bxhost does); the calling thread's own buffer, valid until its next
// call.
extern "C" const char *bxfprintSandboxLayers(void);
