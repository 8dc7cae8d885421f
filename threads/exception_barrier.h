// The one exception barrier, for every C entry point and every callback a C library makes:
// nothing thrown crosses into C code, which cannot unwind it. The one exception let through is a
// thread cancellation's unwind (pthread_cancel, pthread_exit), which must go on to pthread:
// swallowing it ends the process.
#pragma once

#include <cxxabi.h>

namespace bx {

// Returns body()'s result, or onFailure if body throws anything but a thread cancellation's
// unwind, which is rethrown. Any thread; allocates nothing. The body says what it returns:
//   return bx::barrier([&] { return doTheCall(); }, kFailed);
//   bx::barrier([&] { callback(args); return true; }, false);  // a void call
template <class Body, class Result>
Result barrier(Body &&body, Result onFailure) {
    try {
        return body();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return onFailure;
    }
}

}  // namespace bx
