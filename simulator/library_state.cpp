// The library's counters, scripted failures and modes.
#include "simulator/library_state.h"

#include <cstdio>

namespace bxsim {
namespace {

const char *callName(bxsim_call call) {
    switch (call) {
        case BXSIM_CALL_INITIALIZE:
            return "initialize";
        case BXSIM_CALL_ENUMERATE:
            return "enumerate";
        case BXSIM_CALL_OPEN:
            return "open";
        case BXSIM_CALL_GRAB:
            return "grab";
        case BXSIM_CALL_KINDS:
            break;
    }
    return "?";
}

}  // namespace

// Counts the call even when nothing is scripted, numbering from 1. With after 2 and times 3, calls
// 1 and 2 pass, 3 to 5 fail, and 6 onwards pass. `status` is written only when the call is to
// fail.
bool LibraryState::scriptedFailure(bxsim_call call, std::string_view reader, int32_t &status) {
    FailScript &script = failures[call];
    const uint64_t n = ++script.calls;
    if (script.times == 0 || n <= script.after) {
        return false;
    }
    // BXSIM_FOREVER is ruled out first, as it is a marker and not a number to add to `after`.
    if (script.times != BXSIM_FOREVER && n > script.after + script.times) {
        return false;
    }
    status = script.status;
    // At depth 0 a call fails for that reason, whatever its script says (initialize excepted).
    if (verbose && (call == BXSIM_CALL_INITIALIZE || depth > 0)) {
        char times[32] = "forever";
        if (script.times != BXSIM_FOREVER) {
            std::snprintf(times, sizeof times, "times %llu",
                          static_cast<unsigned long long>(script.times));
        }
        // The reader's name is printed by length because a string_view need not end in a null; an
        // empty name drops the quotes as well.
        std::fprintf(
            stderr,
            "bxsim: injected failure: %s call %llu%s%.*s%s fails with %d (fail %s after %llu %s "
            "status %d)\n",
            callName(call), static_cast<unsigned long long>(n), reader.empty() ? "" : " on '",
            static_cast<int>(reader.size()), reader.data(), reader.empty() ? "" : "'",
            static_cast<int>(status), callName(call), static_cast<unsigned long long>(script.after),
            times, static_cast<int>(script.status));
    }
    return true;
}

// Replaces the call's whole script and restarts its count, so `after` is counted from here and not
// from the first call ever made. A status of 0 becomes BXSIM_STATUS_FAILED, and times 0 disarms
// the script.
void LibraryState::scriptFailure(bxsim_call call, uint64_t after, uint64_t times, int32_t status) {
    failures[call] = FailScript{after, times, status != 0 ? status : BXSIM_STATUS_FAILED, 0};
}

// Scripts of calls the scenario does not mention stay as they are; when it lists one call twice,
// the later entry wins.
void LibraryState::adopt(const Scenario &scenario) {
    seed = scenario.seed;
    format = scenario.format;
    hand = scenario.hand;
    instant = scenario.instant;
    ignoreForeign = scenario.ignoreForeignCancel;
    waitingMs = scenario.waitingMs;
    for (const ScenarioFailure &failure : scenario.failures) {
        scriptFailure(failure.call, failure.after, failure.times, failure.status);
    }
}

void LibraryState::clear() {
    depth = 0;
    stats = bxsim_stats{};
    for (FailScript &script : failures) {
        script = FailScript{};
    }
    instant = false;
    ignoreForeign = false;
    waitingMs = 0;
    format = ImageFormat{};
    hand = Hand{};
    seed = 1;
    startFault.clear();
    replayRanOut = false;
}

}  // namespace bxsim
