// Compiled into both processes: the helper's exit statuses, which the helper ends with and the
// library names in its log (and the tests expect).
#pragma once

namespace bxfprint {

inline constexpr int kExitClean = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBadRequest = 2;
inline constexpr int kExitRestart = 3;  // a reader needs a fresh process (see needsRestart)
inline constexpr int kExitSandbox = 4;  // the sandbox could not be entered (helper/sandbox.h)

}  // namespace bxfprint
