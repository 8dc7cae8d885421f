// Runs in both processes (libbsapi.so and its helper).
// The records handed to callers (device lists, images), made and released by records.cpp (in the
// library and in its helper alike).
#pragma once

#include <cstddef>

namespace bxfprint {

// Memory handed to callers (device lists, images); ABSFree releases only what these made.
void *allocateRecord(size_t bytes);
bool releaseRecord(void *memory);

}  // namespace bxfprint
