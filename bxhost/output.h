// How captured images are named and in which format they are written: the --name pattern, the
// --format choice, and the file-name part made from a reader id.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bxhost/result.h"

namespace bxhost {

enum class ImageFormat { Png, Pgm, Raw };

// "png", "pgm", "raw", or nothing for another word.
std::optional<ImageFormat> parseFormat(const std::string &word);
// The file-name extension of a format, without the dot.
const char *extensionOf(ImageFormat format);

inline constexpr const char *kDefaultName = "{reader}-{seq}.{ext}";

// A --name pattern: literal text and the fields {reader}, {seq} (the image's number per reader,
// 4 digits at least), {time} (its capture time, UTC, 20261224T012345.678Z) and {ext}.
struct NamePattern {
    struct Piece {
        enum class Kind { Text, Reader, Sequence, Time, Extension } kind = Kind::Text;
        std::string text;  // Text only
    };
    std::vector<Piece> pieces;
    bool hasSequence = false;
    bool hasReader = false;
    bool hasTime = false;

    // Refuses (kExitUsage, saying what is wrong with `text` but not naming it) a pattern that
    // could name something outside the output folder or a hidden file: no '/', no leading '.',
    // no control bytes, only known fields, no lone braces.
    static Result<NamePattern> parse(const std::string &text);

    // The file name for one image. `reader` is made safe first (see readerNamePart).
    std::string expand(const std::string &reader, int sequence, const struct timespec &time,
                       ImageFormat format) const;

    // One way `name` could have come from expand() in `format`: the reader's name part ("" when
    // the pattern has no {reader}) and the number (0 when it has no {seq}).
    struct Origin {
        std::string readerPart;
        int sequence = 0;
    };
    // Every such way (a name may fit the pattern more than one way, as "{reader}{seq}" does),
    // calling `found` for each; false when the name fits none. Bounded: a name the pattern could
    // split too many ways is taken as fitting it, with no number.
    bool origins(const std::string &name, ImageFormat format,
                 const std::function<void(const Origin &)> &found) const;
};

// A reader id as it may appear in a file name: ids are the plug-in's text, so every byte but
// letters, digits, '-' and '_' becomes '_' (no '/', no "..", nothing hidden); empty is "reader".
std::string readerNamePart(const std::string &reader);

// 20261224T012345.678Z: the UTC time, basic ISO 8601 with milliseconds (no ':' in file names).
std::string compactTime(const struct timespec &time);
// 2026-12-24T01:23:45.678Z: the same for the PNG text chunk and the PGM comment.
std::string isoTime(const struct timespec &time);

}  // namespace bxhost
