// bxhost's help texts, made from the command and option tables, and its --version report.
#pragma once

#include <string>

#include "bxhost/cli.h"

namespace bxhost {

// The help of `command` ("" for bxhost's own). With `forManual`, the text the manual page is
// generated from: every command's help in one, and the default paths described, not resolved.
std::string helpText(const std::string &command, bool forManual);

// Prints bxhost's version and the files and versions of the libraries it would load; returns
// the exit code (kExitLoad when a library cannot be loaded).
int printVersion(const Options &options);

}  // namespace bxhost
