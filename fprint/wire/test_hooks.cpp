// Runs in both processes (libbsapi.so and its helper).
// The test builds' hold points: a file the test creates, renamed by the one process that takes it.
#include "fprint/wire/test_hooks.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>

#if defined(BXFPRINT_TEST_HOOKS)
namespace bxfprint::testhooks {

bool claim(const char *point) {
    const char *folder = std::getenv("BXFPRINT_TEST_DIR");
    if (folder == nullptr || *folder == '\0') {
        return false;
    }
    char from[512];
    char to[512];
    const int a = snprintf(from, sizeof from, "%s/hold-%s", folder, point);
    const int b =
        snprintf(to, sizeof to, "%s/held-%s-%d", folder, point, static_cast<int>(getpid()));
    if (a < 0 || b < 0 || static_cast<size_t>(a) >= sizeof from ||
        static_cast<size_t>(b) >= sizeof to) {
        return false;
    }
    // rename() is atomic: of helpers that reach the point together, one takes the hold.
    return rename(from, to) == 0;
}

}  // namespace bxfprint::testhooks
#endif
