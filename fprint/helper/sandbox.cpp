// Runs in the helper process.
// Entering the helper's sandbox: one switch to turn it off for debugging, the layers in the order
// that lets each be set up (the filter last: it forbids the calls that set up the others).
#include "fprint/helper/sandbox.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fprint/helper/log.h"
#include "threads/mutex.h"

namespace bxfprint::sandbox {
namespace {

// Guards the outcome: enter() runs on the main thread (the listing helper) or on an open's
// request thread (a reader's helper); a second call, from a library out of step, waits for the
// first and changes nothing.
bx::Mutex enterMutex;
bool entered BX_GUARDED_BY(enterMutex) = false;
bool enteredWhole BX_GUARDED_BY(enterMutex) = false;
Layers enteredLayers BX_GUARDED_BY(enterMutex);

bool fail(const char *layer, const std::string &why) {
    std::fprintf(stderr,
                 "bxfprint-helper: the sandbox could not be entered (%s: %s); the helper ends "
                 "(BXFPRINT_SANDBOX=off runs it without, for debugging only)\n",
                 layer, why.c_str());
    return false;
}

}  // namespace

bool enter(Role role, const std::string &ownNode) {
    bx::MutexLock lock(enterMutex);
    if (entered) {
        return enteredWhole;
    }
    entered = true;
    if (switchedOff()) {
        enteredLayers.off = true;
        enteredWhole = true;
        std::fprintf(stderr,
                     "bxfprint-helper: BXFPRINT_SANDBOX=off: the helper runs without its sandbox; "
                     "a driver that a device takes over gets every right of this user\n");
        return true;
    }
    // Nothing this process starts or becomes may gain rights (setuid, file capabilities); the
    // kernel also asks for it before an unprivileged process may install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return fail("no new privileges", std::strerror(errno));
    }
    if (std::string why = detail::applyLimits(); !why.empty()) {
        return fail("limits", why);
    }
    enteredLayers.limits = true;
    // Before the filter, which forbids Landlock's own calls.
    if (const int abi = landlockAbi(); abi < kLandlockAllThreads) {
        std::fprintf(stderr,
                     "bxfprint-helper: %s: the helper runs with its system-call filter and limits "
                     "only, and may reach every file this user may\n",
                     abi == 0 ? "this kernel offers no Landlock"
                              : "this kernel's Landlock cannot restrict threads already running "
                                "(ABI 8)");
    } else if (std::string why = detail::applyLandlock(role, ownNode, abi); !why.empty()) {
        return fail("Landlock", why);
    } else {
        enteredLayers.landlockAbi = abi;
    }
    if (std::string why = detail::applySeccomp(); !why.empty()) {
        return fail("seccomp", why);
    }
    enteredLayers.seccomp = true;
    enteredWhole = true;
    char layers[96];
    describe(enteredLayers, layers, sizeof layers);
    debugLog("%s", layers);
    return true;
}

std::string heldUsbNode() {
    DIR *folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return "";
    }
    std::string found;
    while (dirent *entry = readdir(folder)) {
        char link[64];
        char target[4096];
        if (std::snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name) >=
            static_cast<int>(sizeof link)) {
            continue;
        }
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0) {
            continue;
        }
        target[length] = '\0';
        // A node of usbfs: /dev/bus/usb/BBB/DDD, or the testbed's copy of it under umockdev.
        if (std::strstr(target, "/dev/bus/usb/") != nullptr) {
            found = target;
            break;
        }
    }
    closedir(folder);
    return found;
}

}  // namespace bxfprint::sandbox
