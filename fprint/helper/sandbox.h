// Runs in the helper process.
// The helper's sandbox: once a helper holds what it needs (libfprint's context, its reader), it
// drops every right a driver taken over by a hostile device could use against the station.
#pragma once

#include <string>

#include "fprint/wire/sandbox_layers.h"

namespace bxfprint::sandbox {

// Which helper enters: the listing one keeps every USB node, a reader's helper its own alone.
enum class Role { kListing, kReader };

// Enters the sandbox for the rest of the process's life: no new privileges, the limits,
// Landlock where the kernel has it, then the system-call filter. `ownNode` is the reader's USB
// device node for a reader's helper ("" when it has none, as the virtual reader). The first call
// enters; later ones change nothing and return its outcome. False, with the cause on stderr, when
// a layer the kernel offers could not be set up: the helper must not serve then.
bool enter(Role role, const std::string &ownNode);

// The reader's USB device node among the descriptors this process holds ("" when none): the one
// a reader's helper keeps read-write.
std::string heldUsbNode();

#if defined(BXFPRINT_TEST_HOOKS)
// The escapes a test asks for (hold points "attempt-exec", "-write", "-read", "-connect",
// "-fork", "-ptrace"; test_hooks.h), tried now, each outcome on stderr:
// "bxfprint-helper: attempt-NAME: done" or "...: refused (EACCES)". One the sandbox ends the
// helper for says nothing.
void attemptEscapes();
#else
inline void attemptEscapes() {}
#endif

namespace detail {
// Builds with ASan or TSan: their runtimes reserve terabytes of shadow memory and, on a report,
// start a symbolizer process.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerRuntime = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerRuntime = true;
#else
inline constexpr bool kSanitizerRuntime = false;
#endif
#else
inline constexpr bool kSanitizerRuntime = false;
#endif

// Each layer on its own (sandbox_limits.cpp, sandbox_seccomp.cpp, sandbox_landlock.cpp); each
// apply returns "" or the cause of its failure.
std::string applyLimits();
std::string applySeccomp();
std::string applyLandlock(Role role, const std::string &ownNode, int abi);
}  // namespace detail

}  // namespace bxfprint::sandbox
