// Help texts built from the command and option tables, and the --version report.
#include "bxhost/help.h"

#include <cstdio>

#include "bxhost/commands.h"
#include "bxhost/device_info.h"
#include "bxhost/host.h"
#include "bxhost/loader.h"

namespace bxhost {
namespace {

// Every help text is assembled as one string from the rows of commands() and the text that
// optionLines and usageOptions return. helpText chooses between the help of one command, the
// general help and the manual's long form, which adds a section per command and the file
// locations. The library paths are handed down as plain strings, so the same builders take a real
// path or a pointer to the Files section. printVersion works differently: it really loads both
// libraries, and prints what it found before it reports an error.
constexpr const char *kExitStatus =
    "Exit status:\n"
    "  0    success\n"
    "  1    failure at run time: a driver call failed, a reader did not appear or was\n"
    "       unplugged before its images were taken, a file or standard output could not\n"
    "       be written; for check, a check failed\n"
    "  2    usage error: unknown command or option, missing or bad value\n"
    "  3    the reader library or the plug-in cannot be loaded or is not usable\n"
    "  128+N  stopped by signal N after a clean shutdown (130 Ctrl-C, 143 SIGTERM)\n";

// Where the default libraries are, described rather than resolved (for the manual page).
std::string filesText() {
    // The macro is a path relative to the folder of the executable, the same one defaultPaths() in
    // loader.cpp resolves. The other paths below are spelled out by hand, so a change to the
    // layout there must be made here too.
    const std::string installed = std::string("BIN/") + BXHOST_INSTALL_BIN_TO_PKGLIB;
    return "Files:\n"
           "By default bxhost loads the simulated reader library and the plug-in found from its\n"
           "own folder BIN: in a build tree (BIN/../CMakeCache.txt exists)\n"
           "BIN/../lib/simulator/libbsapi.so and BIN/../lib/libVirEredadUzez.so; when installed\n" +
           installed + "/simulator/libbsapi.so and " + installed +
           "/libVirEredadUzez.so. The\nlibfprint-backed reader library is " + installed +
           "/fprint/libbsapi.so.\n"
           "--reader-library simulator and --reader-library fprint name these two, wherever\n"
           "bxhost is installed; any other value is a path.\n";
}

std::string topHelp(const std::string &lib, const std::string &plugin) {
    std::string text =
        "Usage: bxhost [OPTIONS] COMMAND [COMMAND OPTIONS]\n"
        "   or: bxhost help [COMMAND]\n"
        "Reference host of the VirEredadUzez capture plug-in: loads a reader library and the\n"
        "plug-in as a host does, to show the plug-in at work, check a deployment and capture\n"
        "images.\n\n"
        "Commands:\n";
    for (const Command &command : commands()) {
        std::string name = command.name;
        // resize pads short names and cuts long ones: "list" gets six spaces, a name of ten
        // characters would touch its summary, and a longer one would lose its end.
        name.resize(10, ' ');
        text += "  " + name + command.summary + std::string("\n");
    }
    // The empty command name selects the options that belong to bxhost itself; commandHelp appends
    // the same block after a command's own options.
    text += "\nOptions (before or after the command):\n" + optionLines("", lib, plugin);
    text +=
        "\nOptions take their value as the next argument, attached to a short option (-c5)\n"
        "or after '=' (--count=5). -q and -v: the last one given counts.\n\n";
    return text + kExitStatus +
           "\nRun 'bxhost help COMMAND' or 'bxhost COMMAND --help' for a command's options.\n";
}

std::string operandsOf(const Command &command) {
    // The first character is read without a null check, so a command without operands needs "" in
    // the table. The trailing space keeps the usage line evenly spaced in both cases.
    return command.operands[0] != '\0' ? std::string(command.operands) + " " : std::string();
}

std::string commandHelp(const Command &command, const std::string &lib, const std::string &plugin) {
    // A null run marks the row of the help command itself, which has a fixed usage line and no
    // option list. helpText skips the same row in the manual.
    if (command.run == nullptr) {
        return std::string("Usage: bxhost help [COMMAND]\n") + command.description;
    }
    return "Usage: bxhost " + std::string(command.name) + " " + operandsOf(command) +
           usageOptions(command.name) + " [OPTIONS]\n" + command.description + "\nOptions:\n" +
           optionLines(command.name, lib, plugin) + optionLines("", lib, plugin);
}

}  // namespace

std::string helpText(const std::string &name, bool forManual) {
    DefaultPaths defaults = defaultPaths();
    // The manual gets fixed words here, so its text does not depend on the folder bxhost runs
    // from.
    const std::string lib = forManual ? "see Files" : defaults.readerLibrary;
    const std::string plugin = forManual ? "see Files" : defaults.plugin;
    if (!forManual) {
        const Command *command = name.empty() ? nullptr : findCommand(name);
        // A name that findCommand does not know gives the general help, just as an empty one does;
        // no error is reported here.
        return command != nullptr ? commandHelp(*command, lib, plugin) : topHelp(lib, plugin);
    }
    std::string text = topHelp(lib, plugin);
    for (const Command &command : commands()) {
        if (command.run == nullptr) {
            continue;
        }
        // A heading per command, then its usage, text and own options.
        text += "\nCommand " + std::string(command.name) + ":\n" + "  bxhost " + command.name +
                " " + operandsOf(command) + usageOptions(command.name) + "\n" +
                command.description + "\n" + optionLines(command.name, lib, plugin);
    }
    return text + "\n" + filesText();
}

int printVersion(const Options &options) {
    std::printf("bxhost %s\n", BXHOST_VERSION);
    // Each library that loaded is shown, even when a later step failed.
    const std::string pluginFile = pluginPath(options);
    const Result<void *> reader = openReaderLibrary(readerLibraryPath(options));
    const Result<void *> plugin = reader ? openPlugin(pluginFile) : reader;
    Result<Driver> driver = plugin ? driverOf(*plugin, pluginFile) : plugin.failure();
    if (reader) {
        LibraryFile file = describeLibrary(*reader);
        std::printf("reader library: %s (SONAME %s)\n", file.path.c_str(),
                    file.soname.empty() ? "none" : file.soname.c_str());
        if (const std::string sandbox = helperSandbox(*reader); !sandbox.empty()) {
            std::printf("reader library's helpers: %s\n", sandbox.c_str());
        }
    }
    if (plugin) {
        LibraryFile file = describeLibrary(*plugin);
        std::printf("plug-in: %s (SONAME %s", file.path.c_str(),
                    file.soname.empty() ? "none" : file.soname.c_str());
        const char *name = driver ? driver->getName() : nullptr;
        if (name != nullptr) {
            std::printf(", driver %s", name);
        }
        std::printf(")\n");
    }
    if (!driver) {
        std::fflush(stdout);
        return failWith(driver.failure());
    }
    return flushOutput() == OutputState::Failed ? kExitFailure : kExitOk;
}

}  // namespace bxhost
