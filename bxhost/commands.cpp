// bxhost's command table. To add a command: an entry here, its runner, and its options in the
// option table of cli.cpp (their `commands` field names it).
#include "bxhost/commands.h"

#include <iterator>

namespace bxhost {
namespace {

// Holds the commands of bxhost as constant data, each entry tying a name to its help texts and the
// function that runs it, and gives access to them as a whole or by name. parseOptions accepts a
// word as a command only if findCommand finds it here. The names must also match the words in the
// option table's lists and the literals that cli.cpp compares with, such as "record". The entry
// for help has a null runner, so a caller must deal with it before calling through the pointer.
// The texts repeat bounds kept as constants in cli.h, such as kQuietSeconds and kListWaitSeconds,
// and must change with them.
constexpr Command kCommands[] = {
    {"list", "print the attached readers",
     "Initializes the plug-in, waits for its first enumeration of the attached readers and\n"
     "prints the id of each reader, one per line, in the order they were reported. The\n"
     "plug-in says nothing when its first pass is over, so bxhost stops waiting 0.25 s after\n"
     "the last reader arrived, or after --wait seconds (default 2) when none does. With\n"
     "--long it also asks the reader library itself for its devices (ABSEnumerateDevices)\n"
     "and shows them as a second list: the plug-in's interface does not say which id is\n"
     "which device.\n",
     &runList},
    {"watch", "print reader events as they happen",
     "Prints every plug, unplug, finger-down, image and finger-up event with the time since\n"
     "start, the thread it came on and, for images, size and resolution, until Ctrl-C,\n"
     "--seconds, or until standard output is closed (bxhost watch | head -1 ends quietly).\n"
     "--seconds holds whatever the reader library does: a stop or finalize still under way\n"
     "750 ms after the time is left, naming the call (exit 1).\n",
     &runWatch},
    {"capture", "save images as PNG, PGM or raw files, or one to standard output",
     "Captures N images from one reader, or N from every reader, and writes each to a file\n"
     "in DIR named by --name (default {reader}-{seq}.{ext}, e.g. Upek1-0001.png): PNG is\n"
     "8-bit grey with the resolution in pHYs and the reader, capture time and resolution as\n"
     "tEXt chunks; PGM carries them in a comment; raw is the bare pixels. Files appear\n"
     "complete or not at all; an existing file is never replaced (that image fails); the\n"
     "first file that cannot be written ends the capture, exit 1, naming it and the cause.\n"
     "Files are 0600 and folders made 0700 (yours alone) unless --mode shares them. With\n"
     "--out - the one image (--count 1) of the first reader, or of --reader, goes to\n"
     "standard output. A --name without {reader} needs --reader (two readers, one name).\n"
     "With --reader, capture fails as soon as the first enumeration is over without that\n"
     "reader, naming the attached ones; an explicit --wait waits that long for it instead.\n",
     &runCapture},
    {"view", "show every reader live in a browser",
     "Serves a live view of every reader in a browser: a tile per reader with its latest\n"
     "image, events, Start, Stop and Save, until Ctrl-C. Prints the URL first. When the\n"
     "plug-in or the reader library cannot be loaded or initialize fails, the page says so.\n"
     "The URL carries a secret token made for this run; the page trades it for a cookie, and\n"
     "every request without either is refused (401). It keeps other users of the machine\n"
     "out (their processes can reach the port, not the token); it does not protect from\n"
     "root or from the same user, who can read bxhost's output, memory or --token-file.\n",
     &runView},
    {"check", "check the plug-in and reader library against the plug-in contract",
     "Checks the loaded reader library and plug-in, whichever they are, against the capture\n"
     "plug-in contract, on every attached reader (or --reader): loading, initialize and the\n"
     "arrivals, the result codes of each operation, images between finger-down and finger-up\n"
     "on one capture thread per reader, no callback after stopCapture or finalize returned,\n"
     "and a second initialize. Prints one line per check, PASS, FAIL, WARN or SKIP with its\n"
     "reason, the timings seen (shown, not judged), and a summary; exits 0 only when no\n"
     "check failed. Every driver call and every awaited event has a bound (--timeout): a\n"
     "call that does not return in it fails, and bxhost then exits at once, without the\n"
     "finalize that would wait for it. A real reader gives images only with a finger on\n"
     "it: --interactive asks for one, and for an unplug and replug, with a countdown.\n",
     &runCheck},
    {"record", "record a session of every reader, to replay in the simulator",
     "Records what the readers do into the folder DIR, created if missing: DIR/session.jsonl\n"
     "holds one JSON object per line, a header first, then every plug, unplug, start and\n"
     "stop of a capture (with its result), finger-down, image and finger-up, each with its\n"
     "time in seconds from the start, the reader's id and, for plugs, its device string;\n"
     "each image is a PNG beside it ({reader}-{seq}.png, with the reader, capture time and\n"
     "resolution as tEXt chunks), and an end line closes the file. Every reader is captured\n"
     "as it arrives (only --reader with that option) until Ctrl-C (the session is still\n"
     "completed; exit 130), --seconds, or, with --count, until each reader has its images or\n"
     "is unplugged. The device string is what the reader library's own\n"
     "ABSEnumerateDevices lists and no other reader holds when the plug-in reports the\n"
     "reader: readers plugged in one by one pair exactly. A recording appears whole or not\n"
     "at all: it is made in a private folder inside DIR and takes its place only once its\n"
     "last image is written; the first file that cannot be written (a full disk) ends it,\n"
     "exit 1, naming the file and the cause, and leaves DIR as it was. A slow disk holds the\n"
     "capture back rather than piling images up in memory. A folder that holds a session\n"
     "already is refused unless --replace, which keeps the old recording until the new one\n"
     "is whole. Files are 0600 unless --mode. Replay it with the simulator's scenario\n"
     "statement 'replay DIR' (see the simulator's README).\n",
     &runRecord, "DIR"},
    {"help", "show the help of bxhost or of a command (bxhost help capture)",
     "Shows bxhost's help, or with a command's name that command's help.\n", nullptr},
};

}  // namespace

// Gives the whole table in the order it is written, so moving an entry changes the order a caller
// sees when it walks the span. Nothing is copied: the span refers to the constant array, which
// lasts as long as the program, so it may be kept and needs no release.
std::span<const Command> commands() {
    // Both ends are taken from the array itself, so a new entry is included without a count to
    // maintain.
    return {std::begin(kCommands), std::end(kCommands)};
}

// Finds an entry by its exact name with a walk through the table, which is short enough to need no
// index. The result is null when no entry has that name, so it must be tested before use.
// parseOptions relies on this twice: for the command itself, and for the topic in `bxhost help
// capture`, where a word that is not a command is refused before it is stored.
const Command *findCommand(const std::string &name) {
    for (const Command &command : kCommands) {
        // With a std::string on the left this compares the characters, not the addresses. Case
        // counts and abbreviations do not match, so neither "List" nor "cap" finds an entry.
        if (name == command.name) {
            // Taking the address is sound because `command` is a reference to the table's own
            // element. Were it a copy made by the loop, the pointer would dangle as soon as the
            // function returned.
            return &command;
        }
    }
    // An empty name ends here as well, since no entry has one; `bxhost ""` is therefore reported
    // as an unknown command.
    return nullptr;
}

}  // namespace bxhost
