// Names and formats of bxhost's image files.
#include "bxhost/output.h"

#include <cstdio>

namespace bxhost {
namespace {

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
