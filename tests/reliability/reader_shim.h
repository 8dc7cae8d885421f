// The reliability tests' layer in front of the simulated reader library: the test program defines
// the eight reader-library calls itself, so the driver's calls land here first; each is forwarded
// to the simulator after a test hook has had the chance to block or observe it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bxtest::shim {

enum class Call { Initialize, Terminate, Enumerate, Open, Grab, Cancel, Close, Free, Kinds };

// Runs on the calling thread before the call is forwarded (before a list override, too); it may
// block, which is how a test holds a call at its start. Null clears.
using Hook = std::function<void(Call)>;
void setHook(Hook hook);

// Calls of `call` seen since the last reset (counted before the hook runs).
uint64_t calls(Call call);

// Blocks until `calls(call) >= count`; false if that does not happen within `bound`.
bool waitCalls(Call call, uint64_t count, std::chrono::milliseconds bound);

// Blocks until `count` calls of `call` have come back from the simulator (counted for
// ABSCancelOperation only); false if that does not happen within `bound`.
bool waitReturned(Call call, uint64_t count, std::chrono::milliseconds bound);

// The next `times` successful enumerations deliver a list built here from `items` instead of
// the simulator's: each item is copied as given into its 516-byte slot (cut to 516 bytes; a
// 516-byte item has no NUL). The simulator's own list is fetched and released first, so its
// failure scripts still apply. ABSFree releases these lists too. `reportedCount`, when given,
// is written as the list's count in place of the number of items (a lying library).
void overrideLists(std::vector<std::string> items, uint32_t times,
                   std::optional<uint32_t> reportedCount = std::nullopt);

// Lists built by overrideLists and not yet freed (a second free of one reaches the simulator,
// which counts it as an unknown free).
uint64_t ownListsOutstanding();

// Clears the hook, the counts and any pending override (own lists already handed out stay
// counted until freed).
void reset();

}  // namespace bxtest::shim
