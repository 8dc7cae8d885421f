// Runs in the helper process.
// Why libfprint lists no reader, where the machine can say: for the user who sees an empty list.
#pragma once

#include <string>

namespace bxfprint {

// The cause, as one line, or "" when none is known. `sys` and `dev` are the roots of sysfs and
// of the device nodes ("/sys", "/dev"; a test's tree elsewhere); `allowed` names the variable
// that limits libfprint's drivers, with its value ("FP_DRIVERS_WHITELIST=a:b"; null: none).
std::string whyNoReader(const std::string &sys, const std::string &dev, const char *allowed);

}  // namespace bxfprint
