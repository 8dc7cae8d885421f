// Encoding of a captured image into the bytes of a PNG, PGM or raw file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "bxhost/output.h"
#include "bxhost/result.h"

namespace bxhost {

// An 8-bit grey image copied out of an image callback, with what its file tells about it.
struct CapturedImage {
    std::string reader;
    int sequence = 0;  // 1-based, per reader
    int32_t width = 0;
    int32_t height = 0;
    int32_t horizontalDpi = 0;
    int32_t verticalDpi = 0;
    struct timespec captured {};        // wall-clock time of the image callback
    std::vector<unsigned char> pixels;  // width * height bytes, row by row
    std::string path;                   // final file name, or "-" for standard output
    std::string shownPath;  // the name messages give when `path` is a stand-in ("": path)
};

// Encodes `image` into `bytes`. PNG: 8-bit grey, a pHYs chunk in dots per metre when both
// resolutions are positive, and tEXt chunks Reader, Creation Time, Resolution and Software.
// PGM: binary (P5) with the same facts in a comment. Raw: the pixels alone. Returns the bytes,
// or a Failure saying why there are none.
Result<std::vector<unsigned char>> encodeImage(const CapturedImage &image, ImageFormat format);

}  // namespace bxhost
