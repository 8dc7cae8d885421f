// Parser of the simulator's scenario text: one statement a line, whitespace-separated words,
// '#' starts a comment. Every fault is reported with its line number; nothing is half-applied.
#include "simulator/scenario.h"

#include <cstdlib>
#include <cstring>

#include "simulator/session_file.h"

namespace bxsim {

// Turns scenario text into a Scenario and holds the default text. parseScenario cuts the text into
// lines, splitWords cuts a line into words, and parseStatement picks a branch by the first word
// and pulls the rest through a LineParser, whose typed readers check each value as they consume
// it. A bad value throws a Fault; parseScenario catches it, adds the line number and stops.
// Statements write to a Scenario local to parseScenario, which is moved to the caller only after
// the last line has passed. Words are views into the caller's text, so what a Scenario keeps is
// copied out of them.
const char *const kDefaultScenario =
    "# Two readers, each touched by a finger about once a second.\n"
    "reader usb:0001:0002:sim-0\n"
    "reader usb:0001:0003:sim-1\n";

namespace {

// Not derived from std::exception, so a handler for that type would not catch it. The helpers
// below that throw it must run inside the try block of parseScenario.
struct Fault {
    std::string text;
};

// A cursor over the words of one line. next_ only moves forward, one step for each word() call,
// and the typed readers all go through word(), so a value is consumed even when it is then
// refused.
class LineParser {
  public:
    explicit LineParser(std::vector<std::string_view> words) : words_(std::move(words)) {}

    bool done() const { return next_ >= words_.size(); }
    // Looks at the next word without consuming it, which lets an optional value be told from the
    // next option. At the end of the line it gives an empty view, a value no real word has.
    std::string_view peek() const { return done() ? std::string_view() : words_[next_]; }

    // `what` names the expected word in the message, so a short line such as "seed" alone reports
    // "missing seed".
    std::string_view word(const char *what) {
        if (done()) {
            throw Fault{"missing " + std::string(what)};
        }
        return words_[next_++];
    }

    void expectEnd() {
        if (!done()) {
            throw Fault{"unexpected '" + shown(words_[next_]) + "'"};
        }
    }

    static std::string shown(std::string_view text) {
        std::string out;
        for (char c : text.substr(0, 40)) {
            out += (c >= 0x20 && c < 0x7f) ? c : '?';
        }
        if (text.size() > 40) {
            out += "...";
        }
        return out;
    }

    // Decimal or 0x-hexadecimal, at most `max`.
    uint64_t number(const char *what, uint64_t max) {
        const std::string_view text = word(what);
        uint64_t value = 0;
        if (!parseUnsigned(text, value) || value > max) {
            throw Fault{"bad " + std::string(what) + " '" + shown(text) + "' (0.." +
                        std::to_string(max) + ")"};
        }
        return value;
    }

    // Reads a signed status, decimal or hexadecimal after an optional '-'. Zero is refused because
    // scriptFailure takes a status of 0 to mean BXSIM_STATUS_FAILED.
    int32_t status(const char *what) {
        const std::string_view text = word(what);
        const bool negative = !text.empty() && text[0] == '-';
        uint64_t magnitude = 0;
        // The two limits differ by one because a 32-bit signed number reaches -2147483648 but only
        // +2147483647.
        if (!parseUnsigned(negative ? text.substr(1) : text, magnitude) ||
            magnitude > (negative ? 2147483648ull : 2147483647ull) || magnitude == 0) {
            throw Fault{"bad " + std::string(what) + " '" + shown(text) +
                        "' (a non-zero 32-bit number)"};
        }
        // Negated in 64 bits, since 2147483648 has no positive 32-bit form to negate.
        return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                        : static_cast<int32_t>(magnitude);
    }

    // 250, 250ms, 2s, 1.5s, 3m or 1h; "off" is 0 where allowed.
    uint64_t duration(const char *what, bool offAllowed) {
        const std::string_view text = word(what);
        if (offAllowed && text == "off") {
            return 0;
        }
        std::string_view digits = text;
        uint64_t scale = 1;
        // "ms" has to be tested before 's' and 'm': "250ms" also ends in 's', and stripping only
        // that would leave "250m". The size tests keep a bare unit such as "s" from becoming an
        // empty number.
        if (digits.size() > 2 && digits.substr(digits.size() - 2) == "ms") {
            digits.remove_suffix(2);
        } else if (digits.size() > 1 && digits.back() == 's') {
            digits.remove_suffix(1);
            scale = 1000;
        } else if (digits.size() > 1 && digits.back() == 'm') {
            digits.remove_suffix(1);
            scale = 60 * 1000;
        } else if (digits.size() > 1 && digits.back() == 'h') {
            digits.remove_suffix(1);
            scale = 3600 * 1000;
        }
        uint64_t whole = 0;
        uint64_t fraction = 0;
        const size_t point = digits.find('.');
        bool ok = true;
        if (point != std::string_view::npos) {
            const std::string_view decimals = digits.substr(point + 1);
            // Decimals need a unit above milliseconds, so "1.5" and "1.5ms" are refused, and three
            // digits are the most that are taken.
            ok = scale > 1 && !decimals.empty() && decimals.size() <= 3 &&
                 parseDecimal(decimals, fraction);
            // Pads the decimals to thousandths of the unit. For "1.5m", 5 becomes 500, then 500 *
            // 60000 / 1000 gives 30000 ms, and the whole minute adds 60000 for a total of 90000.
            for (size_t i = decimals.size(); ok && i < 3; ++i) {
                fraction *= 10;
            }
            fraction = fraction * scale / 1000;
            digits = digits.substr(0, point);
        }
        // `whole` is bounded before its product is trusted: at most 604800000 times 3600000 fits
        // easily in 64 bits, so an accepted value has not wrapped past the check on `ms`. An empty
        // whole part, as in ".5s", fails here.
        ok = ok && parseDecimal(digits, whole) && whole <= kMaxScenarioMs;
        const uint64_t ms = whole * scale + fraction;
        if (!ok || ms > kMaxScenarioMs) {
            throw Fault{"bad " + std::string(what) + " '" + shown(text) +
                        "' (like 500, 500ms, 2s, 1.5s, 3m or 1h" + (offAllowed ? ", or off" : "") +
                        "; at most a week)"};
        }
        return ms;
    }

    // A count of 1..max.
    uint32_t count(const char *what, uint32_t max) {
        const std::string_view text = word(what);
        uint64_t value = 0;
        // Zero is refused because a ScenarioReader uses 0 for "not set" in its finger count and
        // turn length.
        if (!parseUnsigned(text, value) || value < 1 || value > max) {
            throw Fault{"bad " + std::string(what) + " '" + shown(text) + "' (1.." +
                        std::to_string(max) + ")"};
        }
        return static_cast<uint32_t>(value);
    }

    bxfp::Quality quality() {
        const std::string_view text = word("quality");
        if (text == "good") {
            return bxfp::Quality::Good;
        }
        if (text == "mixed") {
            return bxfp::Quality::Mixed;
        }
        if (text == "poor") {
            return bxfp::Quality::Poor;
        }
        throw Fault{"bad quality '" + shown(text) + "' (good, mixed or poor)"};
    }

    bool onOff(const char *what) {
        const std::string_view text = word(what);
        if (text == "on") {
            return true;
        }
        if (text == "off") {
            return false;
        }
        throw Fault{"bad " + std::string(what) + " '" + shown(text) + "' (on or off)"};
    }

    // Reads `W H DPI [VDPI]`. With one resolution both axes get it: "256 360 500" gives 500 by
    // 500.
    ImageFormat format() {
        ImageFormat format;
        format.width = static_cast<uint32_t>(number("image width", 4096));
        format.height = static_cast<uint32_t>(number("image height", 4096));
        if (format.width == 0 || format.height == 0) {
            throw Fault{"image width and height must be 1..4096"};
        }
        format.horizontalDpi = static_cast<uint32_t>(number("image resolution", 100000));
        format.verticalDpi = format.horizontalDpi;
        uint64_t vertical = 0;
        // The fourth number is optional, so it is tried on the peeked word first. In "image 256
        // 360 500 finger 2s" the word "finger" does not parse and stays for the caller, while a
        // number out of range is consumed and reported as a bad vertical resolution.
        if (!done() && parseUnsigned(peek(), vertical)) {
            format.verticalDpi = static_cast<uint32_t>(number("vertical resolution", 100000));
        }
        return format;
    }

  private:
    // Any 64-bit value (up to 18446744073709551615); an overflow is refused, not wrapped. The
    // length bound only keeps a line of zeros from being read at length.
    static bool parseDecimal(std::string_view text, uint64_t &value) {
        if (text.empty() || text.size() > 20) {
            return false;
        }
        value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') {
                return false;
            }
            const auto digit = static_cast<uint64_t>(c - '0');
            // Tests for overflow before multiplying. With value 1844674407370955161, a last digit
            // of 5 passes and gives the 64-bit maximum, while a 6 lowers the limit to
            // 1844674407370955160 and is refused.
            if (value > (UINT64_MAX - digit) / 10) {
                return false;
            }
            value = value * 10 + digit;
        }
        return true;
    }

    // Chooses the base by the prefix. A bare "0x" is too short for the hexadecimal branch and
    // fails in parseDecimal at the 'x'. On failure `value` may hold a partial result, so callers
    // must test the return value first.
    static bool parseUnsigned(std::string_view text, uint64_t &value) {
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            const std::string_view hex = text.substr(2);
            // Sixteen hexadecimal digits fill 64 bits exactly, so this length check is all the
            // loop below needs to avoid overflow. Leading zeros count towards it.
            if (hex.size() > 16) {
                return false;
            }
            value = 0;
            for (char c : hex) {
                int digit = (c >= '0' && c <= '9')   ? c - '0'
                            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                     : -1;
                if (digit < 0) {
                    return false;
                }
                value = value * 16 + static_cast<uint64_t>(digit);
            }
            return true;
        }
        return parseDecimal(text, value);
    }

    std::vector<std::string_view> words_;
    size_t next_ = 0;
};

// The views returned point into `line` and last only as long as its text. A blank line or one with
// only a comment gives an empty list.
std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        // A carriage return counts as space, so text with CRLF line ends parses the same as text
        // with LF.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        if (i >= line.size() || line[i] == '#') {
            break;
        }
        const size_t start = i;
        // '#' ends a word as well as starting a comment: "seed 7#x" gives "seed" and "7". A word
        // can therefore not contain '#', not even in a path or a device string.
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
               line[i] != '#') {
            ++i;
        }
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

bxsim_call callNamed(std::string_view name) {
    if (name == "initialize") {
        return BXSIM_CALL_INITIALIZE;
    }
    if (name == "enumerate") {
        return BXSIM_CALL_ENUMERATE;
    }
    if (name == "open") {
        return BXSIM_CALL_OPEN;
    }
    if (name == "grab") {
        return BXSIM_CALL_GRAB;
    }
    throw Fault{"unknown call '" + LineParser::shown(name) +
                "' (initialize, enumerate, open or grab)"};
}

// `dpi H [V]`: the resolution of images whose files carry none.
void parseResolution(LineParser &p, uint32_t &x, uint32_t &y) {
    x = static_cast<uint32_t>(p.number("resolution", 100000));
    y = x;
    // Decides by the first character alone, as reader options start with a letter. A word such as
    // "5x" is thus taken as the vertical resolution and refused there, not left over as an unknown
    // option.
    if (!p.done() && !p.peek().empty() && p.peek()[0] >= '0' && p.peek()[0] <= '9') {
        y = static_cast<uint32_t>(p.number("vertical resolution", 100000));
    }
    if (x == 0 || y == 0) {
        throw Fault{"resolution must be 1..100000"};
    }
}

// `images PATH`: the folder is listed and every image checked now, so a bad file stops the load.
std::shared_ptr<const ImageList> parseImages(LineParser &p, LoadBudget &budget) {
    const std::string folder(p.word("image folder"));
    auto list = std::make_shared<ImageList>();
    if (std::string fault = loadImageFolder(folder, budget, *list); !fault.empty()) {
        throw Fault{fault};
    }
    return list;
}

ScenarioReader parseReader(LineParser &p, LoadBudget &budget) {
    ScenarioReader reader;
    const std::string_view device = p.word("device string");
    if (device.size() > BXSIM_MAX_DEVICE) {
        throw Fault{"device string longer than " + std::to_string(BXSIM_MAX_DEVICE) + " bytes"};
    }
    reader.device.assign(device);
    while (!p.done()) {
        const std::string_view option = p.word("reader option");
        if (option == "plug" || option == "unplug") {
            const bool plug = option == "plug";
            const uint64_t at = p.duration("time", false);
            if (reader.events.empty() && !plug) {
                reader.events.push_back(PlugEvent{0, true});
            }
            if (!reader.events.empty()) {
                if (reader.events.back().plug == plug) {
                    throw Fault{std::string(option) + " at " + std::to_string(at) +
                                " ms follows another " + std::string(option) +
                                " (plug and unplug alternate)"};
                }
                if (reader.events.back().atMs >= at) {
                    throw Fault{std::string(option) + " at " + std::to_string(at) +
                                " ms is not after the previous event"};
                }
            }
            if (reader.events.size() >= kMaxScenarioEvents) {
                throw Fault{"more than " + std::to_string(kMaxScenarioEvents) +
                            " plug events for one reader"};
            }
            reader.events.push_back(PlugEvent{at, plug});
        } else if (option == "finger") {
            reader.fingerMs = static_cast<int64_t>(p.duration("finger period", true));
        } else if (option == "jitter") {
            reader.jitterPercent =
                static_cast<int32_t>(p.number("jitter percent", kMaxJitterPercent));
        } else if (option == "image") {
            reader.format = p.format();
            reader.hasFormat = true;
        } else if (option == "fingers") {
            reader.fingers = p.count("finger count", kMaxFingers);
        } else if (option == "turn") {
            reader.turn = p.count("turn length", kMaxTurn);
        } else if (option == "quality") {
            reader.quality = p.quality();
            reader.hasQuality = true;
        } else if (option == "images") {
            reader.plugImages.assign(1, parseImages(p, budget));
        } else if (option == "dpi") {
            parseResolution(p, reader.dpiX, reader.dpiY);
        } else {
            throw Fault{"unknown reader option '" + LineParser::shown(option) +
                        "' (plug, unplug, finger, jitter, image, fingers, turn, quality, images or "
                        "dpi)"};
        }
    }
    if (reader.events.empty()) {
        reader.events.push_back(PlugEvent{0, true});
    }
    return reader;
}

void parseStatement(LineParser &p, Scenario &s, LoadBudget &budget) {
    const std::string_view keyword = p.word("keyword");
    if (keyword == "seed") {
        s.seed = p.number("seed", UINT64_MAX);
    } else if (keyword == "finger") {
        s.fingerMs = static_cast<uint32_t>(p.duration("finger period", true));
    } else if (keyword == "jitter") {
        s.jitterPercent = static_cast<uint32_t>(p.number("jitter percent", kMaxJitterPercent));
    } else if (keyword == "image") {
        s.format = p.format();
    } else if (keyword == "fingers") {
        s.hand.fingers = p.count("finger count", kMaxFingers);
    } else if (keyword == "turn") {
        s.hand.turn = p.count("turn length", kMaxTurn);
    } else if (keyword == "quality") {
        s.hand.quality = p.quality();
    } else if (keyword == "reader") {
        if (s.readers.size() >= kMaxScenarioReaders) {
            throw Fault{"more than " + std::to_string(kMaxScenarioReaders) + " readers"};
        }
        s.readers.push_back(parseReader(p, budget));
    } else if (keyword == "images") {
        s.images = parseImages(p, budget);
    } else if (keyword == "dpi") {
        parseResolution(p, s.dpiX, s.dpiY);
    } else if (keyword == "replay") {
        const std::string folder(p.word("session folder"));
        ReplayOptions options;
        while (!p.done()) {
            const std::string_view option = p.word("replay option");
            bool &flag = option == "fast" ? options.fast : options.hold;
            if ((option != "fast" && option != "hold") || flag) {
                throw Fault{"unexpected '" + LineParser::shown(option) +
                            "' (replay DIR [fast] [hold])"};
            }
            flag = true;
        }
        std::vector<ScenarioReader> replayed;
        if (std::string fault = loadSession(folder, options, budget, replayed); !fault.empty()) {
            throw Fault{fault};
        }
        if (s.readers.size() + replayed.size() > kMaxScenarioReaders) {
            throw Fault{"more than " + std::to_string(kMaxScenarioReaders) + " readers"};
        }
        for (ScenarioReader &reader : replayed) {
            s.readers.push_back(std::move(reader));
        }
    } else if (keyword == "fail") {
        ScenarioFailure failure{callNamed(p.word("call")), 0, 0, BXSIM_STATUS_FAILED};
        if (p.word("'after'") != "after") {
            throw Fault{"expected 'fail CALL after N times M' or 'fail CALL after N forever'"};
        }
        failure.after = static_cast<uint32_t>(p.number("call count", UINT32_MAX));
        const std::string_view how = p.word("'times' or 'forever'");
        if (how == "times") {
            failure.times = static_cast<uint32_t>(p.number("failure count", UINT32_MAX - 1));
        } else if (how == "forever") {
            failure.times = BXSIM_FOREVER;
        } else {
            throw Fault{"expected 'times M' or 'forever', not '" + LineParser::shown(how) + "'"};
        }
        if (!p.done()) {
            if (p.word("'status'") != "status") {
                throw Fault{"expected 'status S' at the end of a fail line"};
            }
            failure.status = p.status("status");
        }
        s.failures.push_back(failure);
    } else if (keyword == "waiting") {
        s.waitingMs = static_cast<uint32_t>(p.duration("waiting message period", true));
    } else if (keyword == "instant") {
        s.instant = p.onOff("instant");
    } else if (keyword == "ignore-foreign-cancel") {
        s.ignoreForeignCancel = p.onOff("ignore-foreign-cancel");
    } else {
        throw Fault{"unknown keyword '" + LineParser::shown(keyword) +
                    "' (seed, finger, jitter, image, fingers, turn, quality, reader, images, dpi, "
                    "replay, fail, waiting, instant, ignore-foreign-cancel)"};
    }
    p.expectEnd();
}

}  // namespace

bool parseScenario(std::string_view text, Scenario &out, std::string &error,
                   const std::atomic<int> *interrupt) {
    Scenario scenario;
    LoadBudget budget(interrupt);
    size_t lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        ++lineNumber;
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        try {
            if (line.size() > kMaxScenarioLine) {
                throw Fault{"line longer than " + std::to_string(kMaxScenarioLine) + " bytes"};
            }
            if (line.find('\0') != std::string_view::npos) {
                throw Fault{"NUL byte in the text"};
            }
            std::vector<std::string_view> words = splitWords(line);
            if (words.empty()) {
                continue;
            }
            LineParser parser(std::move(words));
            parseStatement(parser, scenario, budget);
        } catch (const Fault &fault) {
            error = "line " + std::to_string(lineNumber) + ": " + fault.text;
            return false;
        }
    }
    out = std::move(scenario);
    error.clear();
    return true;
}

}  // namespace bxsim
