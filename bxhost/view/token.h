// The view's per-run secret: made from the system's random source, compared in constant time,
// and optionally written to a file only its owner can read.
#pragma once

#include <string>

#include "bxhost/result.h"

namespace bxhost::view {

// 32 random bytes from getrandom, as 64 hexadecimal digits; a failure when the system gives none.
Result<std::string> newToken();

// Whether `given` equals `token`, in a time that does not depend on where they differ.
bool tokenMatches(const std::string &given, const std::string &token);

// Writes `text` and a newline to a new file `path`, mode 0600, refusing to follow a symbolic
// link or to open anything but a new regular file (an old file of this user's is replaced).
// A failure names the file.
Status writeTokenFile(const std::string &path, const std::string &text);

}  // namespace bxhost::view
