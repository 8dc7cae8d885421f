// Runs in both processes (libbsapi.so and its helper).
// The barrier at each C entry point (an ABS call, the helper's main), made of the project's one
// barrier (threads/exception_barrier.h), so that nothing unwinds into C code. The helper's barrier
// for GLib's callbacks is in helper/log.h.
#pragma once

#include <cstdint>
#include <new>

#include "fprint/wire/status.h"
#include "threads/exception_barrier.h"

namespace bxfprint {

// The barrier of a C entry point: its body's status, kNoMemory when it ran out of memory,
// kFailed when it threw anything else; a thread cancellation's unwind goes on (bx::barrier).
template <typename Body>
int32_t entryBarrier(Body &&body) {
    return bx::barrier(
        [&]() -> int32_t {
            try {
                return body();
            } catch (const std::bad_alloc &) {
                return kNoMemory;
            }
        },
        int32_t{kFailed});
}

}  // namespace bxfprint
