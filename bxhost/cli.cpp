// Option parsing for bxhost: one table of options, short and long forms, values after a space,
// attached (-c5) or after '=' (--count=5).
#include "bxhost/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bxhost/commands.h"
#include "bxhost/image_writer.h"
#include "bxhost/output.h"

namespace bxhost {
namespace {

using Apply = Status (*)(Options &options, const std::string &value);

// Turns argv into an Options value by way of a table whose rows name an option, the commands that
// accept it and the function that stores its value. parseOptions walks the arguments from left to
// right; once it has met the command, lookUp uses it to choose among rows that share a name, so a
// command's own options must follow the command. The chosen row's apply function checks the text
// and writes into Options, and the first failure ends the walk with the fields set so far left as
// they are. checkCombinations then judges the finished values together. optionLines and
// usageOptions build the help from the same rows.
Status usage(std::string message) {
    return Failure{std::move(message), kExitUsage};
}

// One row of the option table. Several rows may carry the same name with different commands; where
// two rows of one name apply to the same command, findOption returns the earlier one.
struct OptionSpec {
    const char *name;       // long form, with its dashes
    char shortName;         // 0 for none
    const char *valueName;  // null for a flag
    const char *commands;   // space-separated command names; null: global, taken anywhere
    // A newline in the text is a wrap point: optionLines indents what follows it to the help
    // column, so the text itself carries no indentation.
    const char *help;       // "{lib}" and "{plugin}" stand for the default paths
    // Called with "" for a flag. A failure returned here is passed on by parseOptions unchanged,
    // so its message must be complete.
    Apply apply;
};

// Accepts plain or exponent decimals from 0 to 1e6, so "1e3" gives 1000. `value` is written even
// when the result is false, so callers must treat a failure as final. Empty text is refused first
// because strtod would leave `end` on the terminator and yield 0, which would look like a valid
// zero.
bool parseSeconds(const std::string &text, double &value) {
    if (text.empty()) {
        return false;
    }
    // strtod sets errno on a range error but does not clear it on success, so a stale value would
    // make a good number fail.
    errno = 0;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The `*end` test refuses trailing text such as "5s". strtod also reads hexadecimal floats,
    // "inf" and "nan"; the excluded letters keep those out, so "0x10" is refused rather than read
    // as 16.
    return errno == 0 && *end == '\0' && std::isfinite(value) && value >= 0 && value <= 1e6 &&
           text.find_first_of("xXpPnN") == std::string::npos;
}

// Reads a whole decimal number from 1 to 1000000 and leaves `value` untouched on failure. Testing
// the first character for a digit refuses the signs and leading blanks that strtol would skip. The
// base is fixed at 10, so "010" means 10 and not 8.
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
    // The range check above makes this narrowing from long lossless.
    value = static_cast<int>(number);
    return true;
}

// `text` for an error line: control bytes written as \n or \xNN, so the line stays one line.
std::string printable(const std::string &text) {
    std::string shown;
    for (char c : text) {
        // char may be signed, and then the bytes of a UTF-8 letter would be negative and fall
        // under the `< 0x20` test below. As unsigned values they are 0x80 or more and pass through
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            shown += "\\n";
        } else if (byte < 0x20 || byte == 0x7F) {
            // An escape is four characters and a terminator, so a tab becomes \x09 and fits with
            // room to spare.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown;
}

// Several string fields of Options use "" to mean the default or every reader. Refusing an empty
// value keeps `--reader=` from quietly meaning the same as no --reader at all.
Status nonEmpty(const char *name, const std::string &value, std::string &into) {
    if (value.empty()) {
        return usage(std::string("option ") + name + " needs a non-empty value");
    }
    into = value;
    return {};
}

// The member pointer is a template argument, so each flag gets a plain function of type Apply that
// fits a table row without a lambda. The value is ignored; parseOptions passes "" for flags.
template <bool Options::*Flag>
Status setFlag(Options &options, const std::string &) {
    options.*Flag = true;
    return {};
}

// Zero is refused although parseSeconds accepts it, because 0 in Options::seconds means that no
// time limit was given.
Status setSeconds(Options &options, const std::string &value) {
    return parseSeconds(value, options.seconds) && options.seconds > 0
               ? Status()
               : usage("invalid --seconds '" + value + "': expected a positive number of seconds");
}

// Zero is a valid wait here. A negative Options::wait stands for the command's own default, and
// parseSeconds refuses negative numbers, so typed text cannot produce that marker.
Status setWait(Options &options, const std::string &value) {
    return parseSeconds(value, options.wait)
               ? Status()
               : usage("invalid --wait '" + value + "': expected a number of seconds");
}

// Reads the digits in base 8, so "0644" gives 420 in decimal, while "0800" stops at the 8 and is
// refused. The first character must be an octal digit because strtoul would also take blanks and
// signs, turning "-1" into a huge number. The upper bound is tested before the cast to mode_t,
// which may be narrower than unsigned long.
Status setMode(Options &options, const std::string &value) {
    errno = 0;
    char *end = nullptr;
    const unsigned long mode = std::strtoul(value.c_str(), &end, 8);
    if (value.empty() || value[0] < '0' || value[0] > '7' || errno != 0 || *end != '\0' ||
        mode > 07777 || !validOutputMode(static_cast<mode_t>(mode))) {
        return usage("invalid --mode '" + printable(value) +
                     "': expected an octal file mode with read and write for you and no execute "
                     "bits, as 0600 or 0644");
    }
    options.mode = static_cast<unsigned>(mode);
    return {};
}

// Options shared by several commands come once per wording of their help (--wait's defaults).
constexpr OptionSpec kOptions[] = {
    {"--reader-library", 0, "PATH", nullptr,
     "reader library to load first: a path, or simulator or\nfprint for bxhost's "
     "own\n(default: {lib})",
     [](Options &o, const std::string &v) {
         return nonEmpty("--reader-library", v, o.readerLibrary);
     }},
    {"--plugin", 0, "PATH", nullptr, "capture plug-in to load\n(default: {plugin})",
     [](Options &o, const std::string &v) { return nonEmpty("--plugin", v, o.plugin); }},
    {"--quiet", 'q', nullptr, nullptr,
     "print only results and errors: no progress, summary or notes",
     [](Options &o, const std::string &) {
         // --quiet and --verbose write the same field, so the later one on the command line wins:
         // -qv ends as Verbose.
         o.verbosity = Verbosity::Quiet;
         return Status();
     }},
    {"--verbose", 'v', nullptr, nullptr,
     "also tell on stderr what is loaded and called, with results",
     [](Options &o, const std::string &) {
         o.verbosity = Verbosity::Verbose;
         return Status();
     }},
    {"--help", 'h', nullptr, nullptr, "show this help", &setFlag<&Options::help>},
    {"--version", 0, nullptr, nullptr, "print the versions and files of bxhost and both libraries",
     &setFlag<&Options::version>},
    {"--long", 'l', nullptr, "list",
     "also list the reader library's own devices (ABSEnumerateDevices)",
     &setFlag<&Options::longList>},
    {"--listen", 0, "ADDR:PORT", "view",
     "address to serve on (default 127.0.0.1:8731; port 0: any\nfree port); an address other "
     "than loopback is reachable\nfrom the network: bxhost warns",
     [](Options &o, const std::string &v) { return nonEmpty("--listen", v, o.listen); }},
    {"--token-file", 0, "FILE", "view",
     "also write the address, with this run's token, to\nFILE (created anew, mode 0600; removed at "
     "the end)",
     [](Options &o, const std::string &v) { return nonEmpty("--token-file", v, o.tokenFile); }},
    {"--start", 0, nullptr, "watch view", "start capture on every reader as it arrives",
     &setFlag<&Options::start>},
    {"--count", 'c', "N", "capture",
     "images per reader (default 1; unlimited with --seconds alone)",
     [](Options &o, const std::string &v) {
         return parseCount(v, o.count) ? Status()
                                       : usage("invalid --count '" + v +
                                               "': expected a whole number from 1 to 1000000");
     }},
    {"--count", 'c', "N", "record", "images per reader, then its capture stops (default: no limit)",
     [](Options &o, const std::string &v) {
         return parseCount(v, o.count) ? Status()
                                       : usage("invalid --count '" + v +
                                               "': expected a whole number from 1 to 1000000");
     }},
    {"--reader", 'r', "ID", "capture record",
     "capture only from this reader (as `bxhost list` shows)",
     [](Options &o, const std::string &v) { return nonEmpty("--reader", v, o.reader); }},
    {"--out", 'o', "DIR", "capture",
     "output folder, created if missing (default: .); - for standard output",
     [](Options &o, const std::string &v) { return nonEmpty("--out", v, o.out); }},
    {"--name", 0, "PATTERN", "capture",
     "file name: {reader}, {seq}, {time}, {ext} (default {reader}-{seq}.{ext})",
     [](Options &o, const std::string &v) {
         // The pattern is parsed here only to report a bad one at once. Options keeps the text,
         // and checkCombinations parses it again to see which placeholders it has.
         const Result<NamePattern> pattern = NamePattern::parse(v);
         o.name = v;
         return pattern ? Status()
                        : usage("invalid --name '" + printable(v) + "': " + pattern.message());
     }},
    {"--format", 0, "FORMAT", "capture", "png (default), pgm or raw (the bare pixel bytes)",
     [](Options &o, const std::string &v) {
         if (!parseFormat(v)) {
             return usage("invalid --format '" + v + "': expected png, pgm or raw");
         }
         o.format = v;
         return Status();
     }},
    {"--seconds", 0, "N", "watch", "stop after N seconds (default: run until interrupted)",
     &setSeconds},
    {"--seconds", 0, "N", "capture record", "stop after N seconds, whatever --count says",
     &setSeconds},
    {"--replace", 0, nullptr, "record", "replace the session the folder holds",
     &setFlag<&Options::replace>},
    {"--mode", 0, "MODE", "capture record",
     "mode of the files written (default 0600: yours alone;\n0640 or 0644 share them); folders "
     "made get search\nwhere they read (0700)",
     &setMode},
    {"--wait", 0, "SECONDS", "list", "longest wait for the first reader (default 2)", &setWait},
    {"--wait", 0, "SECONDS", "capture", "longest wait for the reader(s) to appear (default 6)",
     &setWait},
    {"--json", 0, nullptr, "list", "one JSON object instead of lines", &setFlag<&Options::json>},
    {"--json", 0, nullptr, "watch capture", "one JSON object per line per event",
     &setFlag<&Options::json>},
    {"--reader", 'r', "ID", "check", "check only this reader (the others are left alone)",
     [](Options &o, const std::string &v) { return nonEmpty("--reader", v, o.reader); }},
    {"--images", 0, "N", "check", "images to wait for per reader (default 3)",
     [](Options &o, const std::string &v) {
         // parseCount allows up to 1000000, so the tighter limit is tested on the stored value:
         // 5000 is written to checkImages and then refused, which ends the parsing.
         return parseCount(v, o.checkImages) && o.checkImages <= 1000
                    ? Status()
                    : usage("invalid --images '" + v + "': expected a whole number from 1 to 1000");
     }},
    {"--interactive", 'i', nullptr, "check",
     "ask the person at the station to place and lift a finger\nand to unplug and replug a "
     "reader",
     &setFlag<&Options::interactive>},
    {"--timeout", 0, "SECONDS", "check",
     "longest wait for any one driver call or event (default\n20); a call that takes longer "
     "fails the check",
     [](Options &o, const std::string &v) {
         // parseSeconds alone would let 0 or 0.5 through; the second test sets the lower bound of
         // one second.
         return parseSeconds(v, o.timeout) && o.timeout >= 1
                    ? Status()
                    : usage("invalid --timeout '" + v + "': expected at least 1 second");
     }},
    {"--json", 0, nullptr, "check", "one JSON object per line per check and per timing",
     &setFlag<&Options::json>},
};

// Tells whether a row may be used with `command`. A null list must be handled first, since it
// cannot be joined to a string. With no command yet, only global rows apply. Both the list and the
// name are wrapped in spaces, so "view" is found in " watch view " but a mere part of a word is
// not.
bool appliesTo(const OptionSpec &option, const std::string &command) {
    if (option.commands == nullptr) {
        return true;
    }
    if (command.empty()) {
        return false;
    }
    // A whole word of the space-separated list.
    const std::string list = std::string(" ") + option.commands + " ";
    return list.find(" " + command + " ") != std::string::npos;
}

// The text starts with a space so that callers can append it directly: "" gives " (see 'bxhost
// --help')" and "capture" gives " (see 'bxhost capture --help')".
std::string seeHelp(const std::string &command) {
    return " (see 'bxhost " + (command.empty() ? std::string() : command + " ") + "--help')";
}

// The entry for `name` (a long form, or "-x") that applies to `command`; `known` tells whether
// the name exists at all.
const OptionSpec *findOption(const std::string &name, const std::string &command, bool &known) {
    known = false;
    for (const OptionSpec &option : kOptions) {
        // A short form matches only as exactly two characters, the dash and the letter. Rows with
        // shortName 0 are skipped for this test and match by their long name alone.
        const bool named = name == option.name || (option.shortName != 0 && name.size() == 2 &&
                                                   name[0] == '-' && name[1] == option.shortName);
        if (named) {
            // The search goes on after a row that does not apply, because a later one of the same
            // name may. For `record -c 5` the first --count row belongs to capture and the second
            // is returned. If none applies, `known` stays true and lookUp can tell a misplaced
            // option from an unknown one.
            known = true;
            if (appliesTo(option, command)) {
                return &option;
            }
        }
    }
    return nullptr;
}

// Words the error for an option that exists but has no row for this command. `bxhost --count 5
// capture` gets the first message, since the command has not been read when --count is looked up.
std::string misplaced(const std::string &name, const std::string &command) {
    if (command.empty()) {
        return "option " + name + " belongs after a command" + seeHelp("");
    }
    return "option " + name + " does not apply to '" + command + "'" + seeHelp(command);
}

// The entry for `name` that applies to `command`, never null when ok.
Result<const OptionSpec *> lookUp(const std::string &name, const std::string &command) {
    bool known = false;
    const OptionSpec *option = findOption(name, command, known);
    if (option == nullptr) {
        return Failure{
            known ? misplaced(name, command) : "unknown option '" + name + "'" + seeHelp(command),
            kExitUsage};
    }
    return option;
}

// Replaces the first occurrence only, which is enough for help texts that hold each placeholder
// once. Text without `from` comes back unchanged.
std::string replace(std::string text, const std::string &from, const std::string &to) {
    if (size_t at = text.find(from); at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

// An explicit count comes first, so --count 5 --seconds 10 gives 5, --seconds 10 alone gives
// kUnlimitedImages, and neither gives 1. The unlimited value, 1 << 30, lies above the 1000000 that
// parseCount accepts, so a typed count cannot equal it.
int imagesPerReader(const Options &options) {
    return options.count > 0 ? options.count : options.seconds > 0 ? kUnlimitedImages : 1;
}

Status parseOptions(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An empty argument or a lone "-" counts as a plain word. The "-" of `--out -` does not
        // arrive here, because the option takes it as its value.
        if (argument.size() < 2 || argument[0] != '-') {
            // The first plain word must be a command. Storing it changes how every later option is
            // looked up.
            if (options.command.empty()) {
                if (findCommand(argument) == nullptr) {
                    return usage("unknown command '" + printable(argument) + "'" + seeHelp(""));
                }
                options.command = argument;
                continue;
            }
            // record takes one plain word, its folder; a second one finds `folder` filled and
            // falls through to the unexpected-argument error.
            if (options.command == "record" && options.folder.empty()) {
                options.folder = argument;
                continue;
            }
            if (options.command == "help" && options.helpTopic.empty()) {
                if (findCommand(argument) == nullptr) {
                    return usage("no help on '" + argument + "': not a command" + seeHelp(""));
                }
                options.helpTopic = argument;
                continue;
            }
            return usage("unexpected argument '" + printable(argument) + "'" +
                         seeHelp(options.command));
        }
        // Tests for a leading "--". A bare "--" comes here too and is refused as an unknown
        // option; it does not end the options.
        if (argument.rfind("--", 0) == 0) {
            const size_t equals = argument.find('=');
            // Without '=' `equals` is npos and substr returns the whole argument. Only the first
            // '=' splits, so --name=a=b gives the value "a=b".
            const std::string name = argument.substr(0, equals);
            const Result<const OptionSpec *> found = lookUp(name, options.command);
            if (!found) {
                return found.failure();
            }
            const OptionSpec *option = *found;
            std::string value;
            if (option->valueName == nullptr) {
                // A flag would ignore its value, so --json=1 is refused rather than taken as
                // --json.
                if (equals != std::string::npos) {
                    return usage("option " + name + " takes no value");
                }
            } else if (equals != std::string::npos) {
                // The value may be empty, as in `--out=`; judging that is left to the row's apply
                // function.
                value = argument.substr(equals + 1);
            } else if (i + 1 < argc) {
                // The next argument is the value whatever it looks like, so `--out -` works and
                // `--wait -1` reaches setWait. Advancing `i` keeps the loop from reading it again
                // as an argument of its own.
                value = argv[++i];
            } else {
                return usage("option " + name + " needs a value" + seeHelp(options.command));
            }
            if (Status applied = option->apply(options, value); !applied) {
                return applied;
            }
            continue;
        }
        // Short options: flags may be grouped (-qv); a value follows attached (-c5) or as the
        // next argument (-c 5).
        for (size_t at = 1; at < argument.size(); ++at) {
            // Each letter is looked up as if it stood alone, so -qv is handled as -q and then -v,
            // and a failure on a later letter leaves the earlier ones applied.
            const std::string name = std::string("-") + argument[at];
            const Result<const OptionSpec *> found = lookUp(name, options.command);
            if (!found) {
                return found.failure();
            }
            const OptionSpec *option = *found;
            std::string value;
            if (option->valueName != nullptr) {
                if (at + 1 < argument.size()) {
                    // Everything after the letter is the value, so -qc5 sets quiet and then a
                    // count of "5". An '=' is not special here: -c=5 passes "=5", which parseCount
                    // refuses.
                    value = argument.substr(at + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    return usage("option " + name + " needs a value" + seeHelp(options.command));
                }
                // The value used up the rest of the argument; without this the loop would read the
                // characters of "-c5" after the c as further options.
                at = argument.size();
            }
            if (Status applied = option->apply(options, value); !applied) {
                return applied;
            }
        }
    }
    return {};
}

// Expects Options as parseOptions left them, since the rules depend on several fields whatever
// order they were typed in. Apart from record's folder, only capture has such rules.
Status checkCombinations(const Options &options) {
    // Help is exempt so that `bxhost record --help` works without a folder.
    if (options.command == "record" && options.folder.empty() && !options.help) {
        return usage("record needs the session's folder: bxhost record DIR" + seeHelp("record"));
    }
    if (options.command != "capture") {
        return {};
    }
    const int images = imagesPerReader(options);
    if (options.out == "-") {
        // Both tests are needed: --seconds alone makes the count unlimited, while --count 1
        // --seconds 5 gives one image and is stopped only by the second test.
        if (images != 1 || options.seconds > 0) {
            return usage(
                "--out - writes one image to standard output: it needs --count 1 and no "
                "--seconds");
        }
        if (options.json) {
            return usage("--out - and --json both want standard output");
        }
        if (!options.name.empty()) {
            return usage("--name names files: it does not go with --out -");
        }
        // No file is named in this case, so the pattern rules below do not apply.
        return {};
    }
    const Result<NamePattern> parsed =
        NamePattern::parse(options.name.empty() ? kDefaultName : options.name);
    if (!parsed) {
        return usage("invalid --name '" + printable(options.name) + "': " + parsed.message());
    }
    const NamePattern &pattern = *parsed;
    // Without {seq}, names repeat unless one image per reader is kept and {reader} tells the
    // readers apart.
    if (!pattern.hasSequence && (images != 1 || (!pattern.hasReader && options.reader.empty()))) {
        return usage("invalid --name '" + printable(options.name) +
                     "': it gives several images the same name (add {seq})");
    }
    // {seq} counts per reader, so without {reader} two readers' images meet at one name; only
    // --reader, which captures from one reader alone, makes that safe.
    if (!pattern.hasReader && options.reader.empty()) {
        return usage(
            "invalid --name '" + printable(options.name) +
            "': it gives images of two readers the same name (add {reader}, or capture from "
            "one reader with --reader)");
    }
    return {};
}

std::string optionLines(const std::string &command, const std::string &defaultReaderLibrary,
                        const std::string &defaultPlugin) {
    std::string text;
    for (const OptionSpec &option : kOptions) {
        // With no command, only the global rows are listed; with one, only its own rows, leaving
        // the global ones out.
        const bool shown = command.empty()
                               ? option.commands == nullptr
                               : option.commands != nullptr && appliesTo(option, command);
        if (!shown) {
            continue;
        }
        std::string left = "  ";
        // Four blanks take the place of "-c, ", so the long names line up whether or not an option
        // has a short form.
        left += option.shortName != 0 ? std::string("-") + option.shortName + ", " : "    ";
        left += option.name;
        if (option.valueName != nullptr) {
            left += std::string(" ") + option.valueName;
        }
        std::string help =
            replace(replace(option.help, "{lib}", defaultReaderLibrary), "{plugin}", defaultPlugin);
        // Each pass inserts 26 blanks after a newline and moves on 27 characters, past the newline
        // and the blanks, to the first character of the continued text.
        for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 27) {
            help.insert(at + 1, std::string(26, ' '));
        }
        // The help starts at column 26. "  -c, --count N" has 15 characters and is padded; "
        // --reader-library PATH" has 27, so its help starts on the next line. A left part of
        // exactly 26 also wraps, since no blank would separate it from the help.
        if (left.size() < 26) {
            left.resize(26, ' ');
        } else {
            left += "\n" + std::string(26, ' ');
        }
        text += left + help + "\n";
    }
    return text;
}

// Builds the short usage form from the command's own rows, in table order: "watch" gives
// "[--start] [--seconds N] [--json]". An empty command gives "", as global rows are left out and
// no others apply.
std::string usageOptions(const std::string &command) {
    std::string text;
    std::string last;
    for (const OptionSpec &option : kOptions) {
        // `last` is the name written most recently, so rows of one name that follow each other
        // among those accepted give a single form. Rows of the same name should therefore stay
        // together for a command.
        if (option.commands == nullptr || !appliesTo(option, command) || last == option.name) {
            continue;
        }
        last = option.name;
        // The short form is preferred to keep the line compact; the long one is used only where
        // the row has no letter.
        std::string form =
            option.shortName != 0 ? std::string("-") + option.shortName : std::string(option.name);
        if (option.valueName != nullptr) {
            form += std::string(" ") + option.valueName;
        }
        text += (text.empty() ? "[" : " [") + form + "]";
    }
    return text;
}

}  // namespace bxhost
