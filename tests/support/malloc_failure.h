// Fails the nth malloc, calloc or realloc made from chosen code (a library's, the loader's), for
// allocation sweeps that reach what operator new hooks cannot. A program gets these by listing
// support/malloc_failure.cpp in its sources and exporting its symbols (ENABLE_EXPORTS), so that
// the loader and every library allocate through them. Only for builds without a sanitizer, whose
// runtimes own malloc.
#pragma once

#include <cstdint>

namespace bxtest::mallocfail {

// Adds the executable segments of every loaded object for which `chosen(path, context)` is true;
// returns how many ranges there are in all. Call before arm(), from one thread.
int addCode(bool (*chosen)(const char *path, void *context), void *context);

// From now on the nth allocation made from the chosen code fails with ENOMEM (counting from 1).
// Resets the count and the record of a failure.
void arm(uint64_t nth);
// No allocation fails from now on; the count and the record stay for reading.
void disarm();
// Allocations from the chosen code since arm(), and whether the armed one has failed.
uint64_t eligible();
bool failed();

// For a program's own operator new: counts an allocation called from `caller` and says whether
// it must fail (and sets errno then).
bool shouldFail(const void *caller);

}  // namespace bxtest::mallocfail
