// Runs in both processes (libbsapi.so and its helper).
// Points where a test build lets a test watch and hold the library and its helper, so that a test
// waits on an event ("the request has arrived") instead of a sleep. Compiled to nothing unless
// BXFPRINT_TEST_HOOKS is defined (builds with the test suite); inert unless BXFPRINT_TEST_DIR
// names a folder.
#pragma once

namespace bxfprint::testhooks {

#if defined(BXFPRINT_TEST_HOOKS)
// Whether the test asked to hold the next `point` ("enumerate", "open", "shutdown", "reaping"...):
// it creates BXFPRINT_TEST_DIR/hold-POINT, and the first process to reach that point renames it
// to held-POINT-PID (the test's event) and takes the hold; later arrivals pass. Allocates nothing.
bool claim(const char *point);
#else
inline bool claim(const char *) {
    return false;
}
#endif

}  // namespace bxfprint::testhooks
