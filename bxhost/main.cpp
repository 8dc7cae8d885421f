// bxhost: the reference host of the capture plug-in. Parses the command line and runs one
// command from the command table; each loads the reader library and the plug-in and runs one
// initialize/finalize session.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bxhost/cli.h"
#include "bxhost/commands.h"
#include "bxhost/events.h"
#include "bxhost/help.h"
#include "bxhost/host.h"
#include "bxhost/image_writer.h"
#include "bxhost/session.h"

int main(int argc, char **argv) {
    using namespace bxhost;
    secondsSinceStart();
    Options options;
    Status parsed = parseOptions(argc, argv, options);
    if (parsed) {
        parsed = checkCombinations(options);
    }
    if (!parsed) {
        return failWith(parsed.failure());
    }
    if (options.help || options.command == "help") {
        // The manual page is made from this text at build time (see CMakeLists.txt).
        const bool forManual = std::getenv("BXHOST_HELP_FOR_MANUAL") != nullptr;
        const std::string &topic = options.command == "help" ? options.helpTopic : options.command;
        std::fputs(helpText(topic, forManual).c_str(), stdout);
        return flushOutput() == OutputState::Failed ? kExitFailure : kExitOk;
    }
    if (options.version) {
        return printVersion(options);
    }
    const Command *command = findCommand(options.command);
    if (command == nullptr || command->run == nullptr) {
        fail("no command given (see 'bxhost --help')");
        return kExitUsage;
    }
    setOutputMode(static_cast<mode_t>(options.mode));
    SignalWatcher signals;
    return command->run(signals, options);
}
