// The libfprint tests' ThreadSanitizer suppressions, for a test's child processes too.
#pragma once

#include <string>

namespace bxtest {

// TSAN_OPTIONS for a child process that is instrumented too but has no suppressions of its own
// (bxhost): the options this process was given plus this program's suppressions, written to
// `folder`/tsan.supp. Empty in builds without ThreadSanitizer.
std::string childTsanOptions(const std::string &folder);

}  // namespace bxtest
