// What every call of the simulated library consults: the nesting depth, the counters, the
// scripted failures, the modes and defaults, and the epoch that a reset moves on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>

#include "simulator/bxsim.h"
#include "simulator/library_lock.h"
#include "simulator/scenario.h"

namespace bxsim {

struct FailScript {
    uint64_t after = 0;
    uint64_t times = 0;
    int32_t status = BXSIM_STATUS_FAILED;
    uint64_t calls = 0;
};

struct LibraryState {
    // Counts a call of `call` against its script: true (and its status) if this one fails. When
    // verbose, each failure is logged on stderr naming the call, `reader` (may be empty) and the
    // script.
    bool scriptedFailure(bxsim_call call, std::string_view reader, int32_t &status)
        BX_REQUIRES(libraryLock);
    // Back to the state right after load (epoch and resetting are the caller's).
    void clear() BX_REQUIRES(libraryLock);
    // Calls after+1..after+times of `call` fail with `status` (0: BXSIM_STATUS_FAILED).
    void scriptFailure(bxsim_call call, uint64_t after, uint64_t times, int32_t status)
        BX_REQUIRES(libraryLock);
    // A scenario's settings: seed, defaults of readers attached later, modes, failures.
    void adopt(const Scenario &scenario) BX_REQUIRES(libraryLock);

    uint64_t epoch BX_GUARDED_BY(libraryLock) = 1;  // bumped by each reset and the unload
    int resetting BX_GUARDED_BY(libraryLock) = 0;   // resets in progress: new grabs end at once
    int32_t depth BX_GUARDED_BY(libraryLock) = 0;
    // Counters; the ledger's are filled in when read.
    bxsim_stats stats BX_GUARDED_BY(libraryLock){};
    FailScript failures[BXSIM_CALL_KINDS] BX_GUARDED_BY(libraryLock);
    bool instant BX_GUARDED_BY(libraryLock) = false;
    bool ignoreForeign BX_GUARDED_BY(libraryLock) = false;
    uint32_t waitingMs BX_GUARDED_BY(libraryLock) = 0;
    // Defaults of readers attached from now on, and the seed of their fingers.
    ImageFormat format BX_GUARDED_BY(libraryLock);
    Hand hand BX_GUARDED_BY(libraryLock);
    uint64_t seed BX_GUARDED_BY(libraryLock) = 1;
    // Set when the scenario named at load could not be read or parsed: ABSInitialize fails until
    // a reset or a scenario load clears it.
    std::string startFault BX_GUARDED_BY(libraryLock);
    // A replay has said on stderr that it ran out (once a scenario).
    bool replayRanOut BX_GUARDED_BY(libraryLock) = false;
    // BXSIM_VERBOSE as it was at load; a reset keeps it.
    bool verbose BX_GUARDED_BY(libraryLock) = false;
    // Owner: the library. Rule: handshakes and reset wait here with libraryLock; changes notify.
    std::condition_variable changed;
};

}  // namespace bxsim
