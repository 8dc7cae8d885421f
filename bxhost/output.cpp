// Names and formats of bxhost's image files.
#include "bxhost/output.h"

#include <cstdio>
#include <cstdlib>

namespace bxhost {
namespace {

// The layout covers the date down to the seconds; the milliseconds and the "Z" for UTC are added
// here. Milliseconds are cut, not rounded: 678999999 ns gives ".678", so the seconds never need a
// carry.
std::string formatTime(const struct timespec &time, const char *layout) {
    struct tm parts {};
    gmtime_r(&time.tv_sec, &parts);
    char date[40];
    std::strftime(date, sizeof date, layout, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03dZ", date, static_cast<int>(time.tv_nsec / 1000000));
    return text;
}

}  // namespace

// The comparison is exact, so "PNG" gives nothing.
std::optional<ImageFormat> parseFormat(const std::string &word) {
    if (word == "png") {
        return ImageFormat::Png;
    }
    if (word == "pgm") {
        return ImageFormat::Pgm;
    }
    if (word == "raw") {
        return ImageFormat::Raw;
    }
    return std::nullopt;
}

const char *extensionOf(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "png";
        case ImageFormat::Pgm:
            return "pgm";
        case ImageFormat::Raw:
            return "raw";
    }
    // Reached only with a value that is none of the enumerators.
    return "img";
}

Result<NamePattern> NamePattern::parse(const std::string &text) {
    NamePattern pattern;
    using Kind = Piece::Kind;
    if (text.empty()) {
        return Failure{"empty", kExitUsage};
    }
    if (text[0] == '.') {
        return Failure{"a name may not start with '.'", kExitUsage};
    }
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '/') {
            return Failure{"a name may not contain '/'", kExitUsage};
        }
        if (c < 0x20 || c == 0x7F) {
            return Failure{"a name may not contain control characters", kExitUsage};
        }
        if (c == '}') {
            return Failure{"'}' without '{'", kExitUsage};
        }
        if (c != '{') {
            if (pattern.pieces.empty() || pattern.pieces.back().kind != Kind::Text) {
                pattern.pieces.push_back({Kind::Text, ""});
            }
            pattern.pieces.back().text += static_cast<char>(c);
            ++at;
            continue;
        }
        const size_t close = text.find('}', at);
        if (close == std::string::npos) {
            return Failure{"'{' without '}'", kExitUsage};
        }
        const std::string field = text.substr(at + 1, close - at - 1);
        Kind kind = field == "reader" ? Kind::Reader
                    : field == "seq"  ? Kind::Sequence
                    : field == "time" ? Kind::Time
                    : field == "ext"  ? Kind::Extension
                                      : Kind::Text;
        if (kind == Kind::Text) {
            return Failure{"unknown field {" + field + "} (known: {reader} {seq} {time} {ext})",
                           kExitUsage};
        }
        pattern.hasSequence = pattern.hasSequence || kind == Kind::Sequence;
        pattern.hasReader = pattern.hasReader || kind == Kind::Reader;
        pattern.hasTime = pattern.hasTime || kind == Kind::Time;
        pattern.pieces.push_back({kind, ""});
        at = close + 1;
    }
    if (text == "." || text == "..") {
        return Failure{"not a file name", kExitUsage};
    }
    return pattern;
}

std::string NamePattern::expand(const std::string &reader, int sequence,
                                const struct timespec &time, ImageFormat format) const {
    std::string name;
    for (const Piece &piece : pieces) {
        switch (piece.kind) {
            case Piece::Kind::Text:
                name += piece.text;
                break;
            case Piece::Kind::Reader:
                name += readerNamePart(reader);
                break;
            case Piece::Kind::Sequence: {
                char number[16];
                // Pads to four digits but does not cut: 7 gives "0007", 12345 gives "12345".
                std::snprintf(number, sizeof number, "%04d", sequence);
                name += number;
                break;
            }
            case Piece::Kind::Time:
                name += compactTime(time);
                break;
            case Piece::Kind::Extension:
                name += extensionOf(format);
                break;
        }
    }
    return name;
}

namespace {

// The matching behind NamePattern::origins: piece by piece, trying every length a field could
// have, with a budget of steps so that no pattern makes it run long.
struct Matcher {
    const std::vector<NamePattern::Piece> &pieces;
    const std::string &name;
    const std::string extension;
    const std::function<void(const NamePattern::Origin &)> &found;
    int budget = 100000;
    bool fits = false;

    static bool readerByte(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // What compactTime writes: 20261224T012345.678Z.
    bool timeAt(size_t at) const {
        static const char kShape[] = "ddddddddTdddddd.dddZ";
        const size_t length = sizeof kShape - 1;
        if (name.size() - at < length) {
            return false;
        }
        for (size_t i = 0; i < length; ++i) {
            const char want = kShape[i];
            if (want == 'd' ? !digit(name[at + i]) : name[at + i] != want) {
                return false;
            }
        }
        return true;
    }

    void match(size_t piece, size_t at, NamePattern::Origin origin) {
        if (--budget < 0) {
            fits = true;  // too many ways to split it: taken as fitting, with no number
            return;
        }
        if (piece == pieces.size()) {
            if (at == name.size()) {
                fits = true;
                found(origin);
            }
            return;
        }
        using Kind = NamePattern::Piece::Kind;
        const NamePattern::Piece &p = pieces[piece];
        const std::string &literal = p.kind == Kind::Text ? p.text : extension;
        switch (p.kind) {
            case Kind::Text:
            case Kind::Extension:
                if (name.compare(at, literal.size(), literal) == 0) {
                    match(piece + 1, at + literal.size(), origin);
                }
                return;
            case Kind::Time:
                if (timeAt(at)) {
                    match(piece + 1, at + sizeof "20261224T012345.678Z" - 1, origin);
                }
                return;
            case Kind::Reader:
                for (size_t end = at + 1; end <= name.size() && readerByte(name[end - 1]); ++end) {
                    NamePattern::Origin next = origin;
                    next.readerPart = name.substr(at, end - at);
                    match(piece + 1, end, next);
                }
                return;
            case Kind::Sequence:
                // As expand writes it: four digits at least, and no leading zero beyond four.
                for (size_t end = at + 1; end <= name.size() && digit(name[end - 1]); ++end) {
                    const size_t length = end - at;
                    if (length < 4 || (length > 4 && name[at] == '0') || length > 9) {
                        continue;
                    }
                    NamePattern::Origin next = origin;
                    next.sequence = std::atoi(name.substr(at, length).c_str());
                    match(piece + 1, end, next);
                }
                return;
        }
    }
};

}  // namespace

bool NamePattern::origins(const std::string &name, ImageFormat format,
                          const std::function<void(const Origin &)> &found) const {
    Matcher matcher{pieces, name, extensionOf(format), found};
    matcher.match(0, 0, {});
    return matcher.fits;
}

// Bytes are replaced one for one, so the length stays the same, but different ids can end up
// equal: "A:1" and "A/1" both give "A_1".
std::string readerNamePart(const std::string &reader) {
    if (reader.empty()) {
        return "reader";
    }
    std::string part = reader;
    for (char &c : part) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!safe) {
            c = '_';
        }
    }
    return part;
}

std::string compactTime(const struct timespec &time) {
    return formatTime(time, "%Y%m%dT%H%M%S");
}

std::string isoTime(const struct timespec &time) {
    return formatTime(time, "%Y-%m-%dT%H:%M:%S");
}

}  // namespace bxhost
