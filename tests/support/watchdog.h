// Hang detection for the test programs: a test that outlives its budget prints every thread's
// stack and fails loudly, instead of ending as a silent CI time-out.
#pragma once

#include <chrono>

namespace bxtest {

// Budget of each test case: BX_WATCHDOG_SECONDS as given, or else scaled(120 s) (support/bounds.h).
// The watchdog is armed by main() at the start of every test; a test that needs longer may re-arm
// it with a budget of its own, scaled the same way.
void armWatchdog(std::chrono::seconds budget);

// Dumps the stack of every thread of this process to stderr (through gdb when it is there).
void dumpAllThreads();

}  // namespace bxtest
