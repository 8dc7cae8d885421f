// The table of bxhost's commands: a command is one entry here (name, help, what runs it).
#pragma once

#include <span>
#include <string>

#include "bxhost/cli.h"

namespace bxhost {

class SignalWatcher;

struct Command {
    const char *name;
    const char *summary;      // one line in `bxhost --help`
    const char *description;  // the paragraph of `bxhost COMMAND --help`
    // Runs the command; null for `help`, which main answers without loading anything.
    int (*run)(SignalWatcher &signals, const Options &options);
    const char *operands = "";  // what follows the name in its usage line ("DIR" for record)
};

// Every command, in the order `bxhost --help` lists them.
std::span<const Command> commands();

// The entry named `name`, or null.
const Command *findCommand(const std::string &name);

// The commands' runners (list.cpp, watch.cpp, capture.cpp, view/command.cpp,
// check/command.cpp, record.cpp).
int runList(SignalWatcher &signals, const Options &options);
int runWatch(SignalWatcher &signals, const Options &options);
int runCapture(SignalWatcher &signals, const Options &options);
int runView(SignalWatcher &signals, const Options &options);
int runCheck(SignalWatcher &signals, const Options &options);
int runRecord(SignalWatcher &signals, const Options &options);

}  // namespace bxhost
