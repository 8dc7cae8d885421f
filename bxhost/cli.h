// bxhost's command line: the commands, their options, and their --help texts.
#pragma once

#include <string>

namespace bxhost {

// Exit codes, as documented in README.md and in `bxhost --help`.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;       // a driver call failed, reader missing, write failed
inline constexpr int kExitUsage = 2;         // the command line is wrong
inline constexpr int kExitLoad = 3;          // reader library or plug-in unusable
inline constexpr int kExitSignalBase = 128;  // + the signal that interrupted bxhost

struct Options {
    std::string command;  // "list", "watch", "capture", "view", or "" for none
    bool help = false;
    bool version = false;
    std::string readerLibrary;  // "" means the default
    std::string plugin;         // "" means the default
    bool json = false;
    bool start = false;     // watch, view
    std::string listen;     // view: ADDR:PORT, "" means the default
    double seconds = 0;     // watch: 0 runs until interrupted
    int count = 1;          // capture
    std::string reader;     // capture: "" means every reader
    std::string out = ".";  // capture
    double wait = -1;       // list and capture; negative means the command's default
};

// Parses argv into `options`; returns "" or a one-line usage error.
std::string parseOptions(int argc, char **argv, Options &options);

// The --help text of `command` ("" for bxhost's own), with the default paths filled in.
std::string helpText(const std::string &command, const std::string &defaultReaderLibrary,
                     const std::string &defaultPlugin);

// Waiting bounds: list waits at most this long for the first pass, capture for its readers.
inline constexpr double kListWaitSeconds = 2.0;
inline constexpr double kCaptureWaitSeconds = 6.0;
// How long after the last event 21 the plug-in's first enumeration pass counts as over.
inline constexpr double kQuietSeconds = 0.25;

}  // namespace bxhost
