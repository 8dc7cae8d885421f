// Option parsing and help texts for bxhost.
#include "bxhost/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bxhost {
namespace {

// Which commands an option applies to, as bits.
constexpr unsigned kList = 1, kWatch = 2, kCapture = 4, kView = 8, kAny = 15;

struct OptionSpec {
    const char *name;
    bool takesValue;
    unsigned commands;  // where it is accepted
};

constexpr OptionSpec kOptions[] = {
    {"--reader-library", true, kAny},     {"--plugin", true, kAny},
    {"--json", false, kWatch | kCapture}, {"--start", false, kWatch | kView},
    {"--seconds", true, kWatch},          {"--count", true, kCapture},
    {"--reader", true, kCapture},         {"--out", true, kCapture},
    {"--wait", true, kList | kCapture},   {"--listen", true, kView},
};

unsigned commandBit(const std::string &command) {
    return command == "list"      ? kList
           : command == "watch"   ? kWatch
           : command == "capture" ? kCapture
           : command == "view"    ? kView
                                  : 0;
}

std::string seeHelp(const std::string &command) {
    return " (see 'bxhost " + (command.empty() ? std::string() : command + " ") + "--help')";
}

bool parseSeconds(const std::string &text, double &value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value) && value >= 0 && value <= 1e6 &&
           text.find_first_of("xXpPnN") == std::string::npos;
}

bool parseCount(const std::string &text, int &value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || number < 1 || number > 1000000) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

std::string applyValue(const std::string &name, const std::string &value, Options &options) {
    if (name == "--reader-library" || name == "--plugin" || name == "--reader" || name == "--out" ||
        name == "--listen") {
        if (value.empty()) {
            return "option " + name + " needs a non-empty value";
        }
        (name == "--reader-library" ? options.readerLibrary
         : name == "--plugin"       ? options.plugin
         : name == "--reader"       ? options.reader
         : name == "--listen"       ? options.listen
                                    : options.out) = value;
    } else if (name == "--count") {
        if (!parseCount(value, options.count)) {
            return "invalid --count '" + value + "': expected a whole number from 1 to 1000000";
        }
    } else if (name == "--seconds") {
        if (!parseSeconds(value, options.seconds) || options.seconds <= 0) {
            return "invalid --seconds '" + value + "': expected a positive number of seconds";
        }
    } else if (name == "--wait") {
        if (!parseSeconds(value, options.wait)) {
            return "invalid --wait '" + value + "': expected a number of seconds";
        }
    }
    return "";
}

}  // namespace

std::string parseOptions(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            options.help = true;
            continue;
        }
        if (argument == "--version") {
            options.version = true;
            continue;
        }
        if (argument.size() < 2 || argument[0] != '-') {
            if (options.command.empty()) {
                if (commandBit(argument) == 0) {
                    return "unknown command '" + argument + "'" + seeHelp("");
                }
                options.command = argument;
                continue;
            }
            return "unexpected argument '" + argument + "'" + seeHelp(options.command);
        }
        std::string name = argument;
        std::string value;
        bool inlineValue = false;
        if (size_t equals = argument.find('=');
            argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            inlineValue = true;
        }
        const OptionSpec *known = nullptr;
        for (const OptionSpec &candidate : kOptions) {
            if (name == candidate.name) {
                known = &candidate;
            }
        }
        if (known == nullptr) {
            return "unknown option '" + name + "'" + seeHelp(options.command);
        }
        if (known->commands != kAny && (known->commands & commandBit(options.command)) == 0) {
            if (options.command.empty()) {
                return "option " + name + " belongs after a command" + seeHelp("");
            }
            return "option " + name + " does not apply to '" + options.command + "'" +
                   seeHelp(options.command);
        }
        if (!known->takesValue) {
            if (inlineValue) {
                return "option " + name + " takes no value";
            }
            (name == "--json" ? options.json : options.start) = true;
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                return "option " + name + " needs a value" + seeHelp(options.command);
            }
            value = argv[++i];
        }
        if (std::string error = applyValue(name, value, options); !error.empty()) {
            return error;
        }
    }
    return "";
}

std::string helpText(const std::string &command, const std::string &defaultReaderLibrary,
                     const std::string &defaultPlugin) {
    const std::string common =
        "  --reader-library PATH  reader library to load first (default:\n"
        "                         " +
        defaultReaderLibrary +
        ")\n"
        "  --plugin PATH          capture plug-in to load (default:\n"
        "                         " +
        defaultPlugin +
        ")\n"
        "  -h, --help             show this help\n";
    if (command == "list") {
        return "Usage: bxhost list [--wait SECONDS] [OPTIONS]\n"
               "Initializes the plug-in, waits for its first enumeration of the attached readers\n"
               "and prints the id of each reader, one per line, in the order they were reported.\n"
               "The plug-in says nothing when its first pass is over, so bxhost stops waiting\n"
               "0.25 s after the last reader arrived, or after --wait seconds (default 2) when\n"
               "none does.\n\n"
               "  --wait SECONDS         longest wait for the first reader (default 2)\n" +
               common;
    }
    if (command == "watch") {
        return "Usage: bxhost watch [--start] [--seconds N] [--json] [OPTIONS]\n"
               "Prints every plug, unplug, finger-down, image and finger-up event with the time\n"
               "since start, the thread it came on and, for images, size and resolution, until\n"
               "Ctrl-C or --seconds.\n\n"
               "  --start                start capture on every reader as it arrives\n"
               "  --seconds N            stop after N seconds (default: run until interrupted)\n"
               "  --json                 one JSON object per line per event\n" +
               common;
    }
    if (command == "capture") {
        return "Usage: bxhost capture [--count N] [--reader ID] [--out DIR] [--json] [OPTIONS]\n"
               "Captures N images from one reader, or N from every reader, and writes each as a\n"
               "PNG file DIR/<reader>-<number>.png (8-bit grey, resolution in the pHYs chunk).\n"
               "Files appear complete or not at all; an existing file of the same name is "
               "replaced.\n\n"
               "  --count N              images per reader (default 1)\n"
               "  --reader ID            capture only from this reader (as `bxhost list` shows)\n"
               "  --out DIR              output folder, created if missing (default: .)\n"
               "  --wait SECONDS         longest wait for the reader(s) to appear (default 6)\n"
               "  --json                 one JSON object per line per event\n" +
               common;
    }
    if (command == "view") {
        return "Usage: bxhost view [--listen ADDR:PORT] [--start] [OPTIONS]\n"
               "Serves a live view of every reader in a browser: a tile per reader with its\n"
               "latest image, events, Start, Stop and Save, until Ctrl-C. Prints the URL first.\n\n"
               "  --listen ADDR:PORT     address to serve on (default 127.0.0.1:8731; port 0:\n"
               "                         any free port); an address other than loopback is\n"
               "                         reachable from the network: bxhost warns\n"
               "  --start                start capture on every reader as it arrives\n" +
               common;
    }
    return "Usage: bxhost [OPTIONS] COMMAND [COMMAND OPTIONS]\n"
           "Reference host of the VirEredadUzez capture plug-in: loads a reader library and the\n"
           "plug-in as a host does, to show the plug-in at work, check a deployment and capture\n"
           "images.\n\n"
           "Commands:\n"
           "  list      print the attached readers\n"
           "  watch     print reader events as they happen\n"
           "  capture   save images as PNG files\n"
           "  view      show every reader live in a browser\n\n"
           "Options:\n" +
           common +
           "  --version              print bxhost's version\n\n"
           "Exit status: 0 success, 1 failure at run time, 2 usage error, 3 the reader library\n"
           "or the plug-in cannot be loaded or is not usable, 128+N stopped by signal N\n"
           "(130 for Ctrl-C, 143 for SIGTERM).\n"
           "Run 'bxhost COMMAND --help' for a command's options.\n";
}

}  // namespace bxhost
