// Runs in the host's process (libbsapi.so).
// Starting, signalling and reaping the helper process, without touching the host's signal
// dispositions or its other children.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "fprint/wire/helper_role.h"

namespace bxfprint {

// The helper's file name, installed beside libbsapi.so.
inline constexpr const char *kHelperName = "bxfprint-helper";

// A started helper: its pid, a pidfd for it (signals and waits reach this very process even if
// the host reaps it behind our back), and the library's end of the connected socket pair. -1
// where absent.
struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    int socket = -1;
};

// The helper beside this library (found from the library's own file name, never through PATH),
// or "" when it cannot be named.
std::string helperPath();

// Starts the helper with posix_spawn: its end of a new socket pair as descriptor 3, every other
// descriptor closed, the host's environment passed on, `which` (kListingHelper or kReaderHelper)
// as its argument. Thread-safe; no signal handler is installed. Returns 0 or an errno value.
int spawnHelper(const std::string &path, const char *which, Child *child);

// Sends SIGKILL to the child, unless it has been reaped already.
void killChild(const Child &child);

// Waits at most `boundMs` for the child to exit, then kills it and reaps it. Closes the pidfd.
// Returns true when it was reaped (or someone else reaped it: no zombie of ours is left); then
// `waitStatus`, when given, holds waitpid's status (0 when someone else reaped it).
bool reapChild(Child &child, uint32_t boundMs, int *waitStatus = nullptr);

}  // namespace bxfprint
