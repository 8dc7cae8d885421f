// Compiled into both processes: the sandbox's probe (the switch, the kernel's Landlock) and its
// one-line description.
#include "fprint/wire/sandbox_layers.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bxfprint::sandbox {

bool switchedOff() {
    const char *value = std::getenv("BXFPRINT_SANDBOX");
    return value != nullptr && std::strcmp(value, "off") == 0;
}

int landlockAbi() {
#if defined(BXFPRINT_TEST_HOOKS)
    // A test stands for a kernel without Landlock here; no release build reads this.
    if (const char *off = std::getenv("BXFPRINT_TEST_NO_LANDLOCK"); off != nullptr && *off == '1') {
        return 0;
    }
#endif
    // LANDLOCK_CREATE_RULESET_VERSION: the ABI, or an error where the kernel has none.
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

Layers planned() {
    Layers layers;
    layers.off = switchedOff();
    if (!layers.off) {
        layers.limits = true;
        layers.seccomp = true;
        const int abi = landlockAbi();
        layers.landlockAbi = abi >= kLandlockAllThreads ? abi : 0;
    }
    return layers;
}

void describe(const Layers &layers, char *out, size_t size) {
    if (size == 0) {
        return;
    }
    if (layers.off) {
        std::snprintf(out, size, "not sandboxed (BXFPRINT_SANDBOX=off)");
        return;
    }
    char landlock[32] = "";
    if (layers.landlockAbi > 0) {
        std::snprintf(landlock, sizeof landlock, ", Landlock ABI %d", layers.landlockAbi);
    }
    std::snprintf(out, size, "sandboxed: %s%s%s", layers.seccomp ? "seccomp" : "no seccomp",
                  landlock, layers.limits ? ", limits" : "");
}

}  // namespace bxfprint::sandbox
