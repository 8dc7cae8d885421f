// The one way the driver calls a host callback: a C++ host may throw from it, and the exception
// must end at the call, or it would end the calling thread's loop and leave a stop waiting.
#pragma once

#include "threads/exception_barrier.h"

namespace bx {

// Calls `callback(args...)` unless it is null. Any exception it throws is dropped here, except a
// thread cancellation's unwind, which must go on to pthread. May be called on any thread.
template <class Callback, class... Args>
void callHost(Callback callback, Args... args) {
    if (callback == nullptr) {
        return;
    }
    barrier(
        [&] {
            callback(args...);
            return true;
        },
        false);
}

}  // namespace bx
