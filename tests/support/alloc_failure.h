// Allocation failure on demand: a test program that links alloc_failure.cpp replaces the global
// operator new, so that the Nth non-throwing allocation from now on returns null.
#pragma once

#include <cstdint>

namespace bxtest {

// Makes the `nth` (1-based) non-throwing allocation from now on fail; 0 disarms.
void failNthNothrowAllocation(uint64_t nth);

// Non-throwing allocations made since the last failNthNothrowAllocation call.
uint64_t nothrowAllocationsSinceArmed();

}  // namespace bxtest
