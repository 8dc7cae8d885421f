// How long a test waits before it calls a wait a hang: one place for every bound, far beyond what
// a slow but working machine needs, and scaled for the build, so no verdict depends on speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

// The build's own slowdown (tests/CMakeLists.txt sets it per sanitizer).
#ifndef BX_TEST_SLOWDOWN
#define BX_TEST_SLOWDOWN 1
#endif

namespace bxtest {

// How many times longer than a plain build on a loaded 2-CPU machine this run may take: the
// build's factor times BX_TEST_SLOWDOWN from the environment (a run under valgrind sets it).
inline int slowdown() {
    static const int factor = [] {
        const char *text = std::getenv("BX_TEST_SLOWDOWN");
        const long extra = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
        return BX_TEST_SLOWDOWN * static_cast<int>(extra > 0 && extra < 1000 ? extra : 1);
    }();
    return factor;
}

// `plain`, the bound that means a hang in a plain build, for this run.
inline std::chrono::seconds scaled(std::chrono::seconds plain) {
    return plain * slowdown();
}

// The bound of one wait for one event: a handshake, a callback, a line from a child process. A
// plain build under load needs milliseconds to a few seconds for any of them.
inline std::chrono::seconds hangBound() {
    return scaled(std::chrono::seconds(30));
}

// hangBound() in milliseconds, for the simulator's waits.
inline uint32_t hangBoundMs() {
    return static_cast<uint32_t>(std::chrono::milliseconds(hangBound()).count());
}

}  // namespace bxtest
