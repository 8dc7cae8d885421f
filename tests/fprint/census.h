// What this process holds that a reader library might leave behind: its child processes and its
// open descriptors, compared before and after by the libfprint tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>

namespace bxtest {

// The children of this process, from every thread's list (posix_spawn may run on any thread).
std::set<pid_t> children();
// This process's open descriptors and what each one is ("3 -> socket:[1234]").
std::set<std::string> descriptors();
// One item a line, for a readable comparison in a failure message.
std::string describe(const std::set<std::string> &items);
// The library's one helper (the listing one while no reader is open): waits (at most `patience`)
// until this process has exactly one child.
pid_t onlyChild(std::chrono::seconds patience);
// A helper started after `known` were: waits (at most `patience`) for a child not among them.
pid_t newChild(const std::set<pid_t> &known, std::chrono::seconds patience);

}  // namespace bxtest
