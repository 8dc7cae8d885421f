// bxhost's command line: the options every command shares or owns, and how argv becomes them.
#pragma once

#include <string>

#include "bxhost/result.h"

namespace bxhost {

// How much bxhost says besides its results: -q only errors, -v also what it loads and calls.
enum class Verbosity { Quiet, Normal, Verbose };

struct Options {
    std::string command;    // a name from the command table, or "" for none
    std::string helpTopic;  // `bxhost help COMMAND`: the command asked about
    bool help = false;
    bool version = false;
    std::string readerLibrary;  // "" means the default
    std::string plugin;         // "" means the default
    Verbosity verbosity = Verbosity::Normal;
    bool json = false;
    bool longList = false;       // list: also the reader library's own devices
    bool start = false;          // watch, view
    std::string listen;          // view: ADDR:PORT, "" means the default
    std::string tokenFile;       // view: where to write the address with its token too
    double seconds = 0;          // watch, capture: 0 runs until interrupted or done
    int count = 0;               // capture: 0 when not given (see imagesPerReader)
    std::string reader;          // capture: "" means every reader
    std::string out = ".";       // capture: a folder, or "-" for standard output
    std::string name;            // capture: file-name pattern, "" for the default
    std::string format = "png";  // capture: png, pgm or raw
    double wait = -1;            // list and capture; negative means the command's default
    int checkImages = 3;         // check: images to wait for per reader
    bool interactive = false;    // check: prompt the person at the station
    double timeout = 20;         // check: bound of every driver call and awaited event
    std::string folder;          // record: the session's folder
    bool replace = false;        // record: replace a session the folder holds
    unsigned mode = 0600;        // capture, record: the mode of the files written
};

// Images to keep per reader: --count, else unlimited with --seconds, else 1.
int imagesPerReader(const Options &options);
inline constexpr int kUnlimitedImages = 1 << 30;

// Parses argv into `options`; a failure (kExitUsage) says what is wrong with it.
Status parseOptions(int argc, char **argv, Options &options);

// Checks what single options cannot: combinations of capture's output options. A failure has
// kExitUsage.
Status checkCombinations(const Options &options);

// The options of the command line, for the help texts: one line per option that `command`
// accepts ("" for bxhost's own, the options taken before any command).
std::string optionLines(const std::string &command, const std::string &defaultReaderLibrary,
                        const std::string &defaultPlugin);
// "[-c N] [-r ID] ..." for `command`'s own options.
std::string usageOptions(const std::string &command);

// Waiting bounds: list waits at most this long for the first pass, capture for its readers.
inline constexpr double kListWaitSeconds = 2.0;
inline constexpr double kCaptureWaitSeconds = 6.0;
// How long after the last event 21 the plug-in's first enumeration pass counts as over.
inline constexpr double kQuietSeconds = 0.25;

}  // namespace bxhost
