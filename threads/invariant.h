// Invariant checks that run wherever the tests run. A test or fuzz build (BX_CHECKS=1) ends the
// process at a broken invariant, naming it, so the fault shows at its cause. A release build
// cannot do that: the plug-in lives inside the host's process, and ending it would take the
// host down for a fault of ours. There the caller refuses the step instead and leaves its
// record as it was (each call site says what that means for it).
#pragma once

#ifndef BX_CHECKS
#define BX_CHECKS 0
#endif

#if BX_CHECKS
#include <cstdio>
#include <cstdlib>
#endif

namespace bx {

// True when `holds`. Otherwise: ends the process in a checked build, false in a release build.
// Any thread; allocates nothing.
inline bool invariant(bool holds, const char *what) {
#if BX_CHECKS
    if (!holds) {
        std::fprintf(stderr, "VirEredadUzez: broken invariant: %s\n", what);
        std::abort();
    }
#else
    (void)what;
#endif
    return holds;
}

}  // namespace bx
