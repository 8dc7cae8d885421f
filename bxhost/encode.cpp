// PNG (through libpng), PGM and raw encodings of captured images, all into memory.
#include "bxhost/encode.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "png_errors/handlers.h"

namespace bxhost {
namespace {

// libpng reports errors by longjmp; the message is kept for the caller.
using PngErrorText = bxpng::ErrorText;
constexpr png_error_ptr onPngError = bxpng::keepError;
constexpr png_error_ptr onPngWarning = bxpng::dropWarning;

// libpng's write callback: the io pointer is the vector encodePng registered, and each piece goes
// at its end, so the vector grows in file order.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto *bytes = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(png));
    try {
        bytes->insert(bytes->end(), data, data + length);
    } catch (...) {
        // No exception may cross libpng's C frames: report it as libpng's own error.
        png_error(png, "out of memory");
    }
}

// There is nothing to flush in memory, but the callback must exist: given null, libpng uses its
// default flush, which would treat the vector pointer as a FILE.
void flushNothing(png_structp) {}

std::string resolutionText(const CapturedImage &image) {
    return std::to_string(image.horizontalDpi) + "x" + std::to_string(image.verticalDpi) + " dpi";
}

// The PNG text chunks: libpng copies them during png_set_text, so they only live in this frame.
struct PngTexts {
    // These strings own the characters that entries point to, so the struct must not be copied,
    // moved or changed between fillTexts and the end of encodePng.
    std::string reader, time, resolution, software;
    png_text entries[4];
};

void fillTexts(const CapturedImage &image, PngTexts &texts) {
    texts.reader = image.reader;
    texts.time = isoTime(image.captured);
    texts.resolution = resolutionText(image);
    texts.software = std::string("bxhost ") + BXHOST_VERSION;
    // Keys and values are paired by index, so both arrays need the same order.
    const char *keys[4] = {"Reader", "Creation Time", "Resolution", "Software"};
    std::string *values[4] = {&texts.reader, &texts.time, &texts.resolution, &texts.software};
    for (int i = 0; i < 4; ++i) {
        // Zeroing first leaves the png_text fields not set below, such as the language ones, null.
        std::memset(&texts.entries[i], 0, sizeof texts.entries[i]);
        texts.entries[i].compression = PNG_TEXT_COMPRESSION_NONE;
        texts.entries[i].key = const_cast<png_charp>(keys[i]);
        texts.entries[i].text = values[i]->data();
        texts.entries[i].text_length = values[i]->size();
    }
}

// Only plain data lives across the setjmp, as libpng's longjmp requires.
bool encodePng(const CapturedImage &image, const png_bytep *rows, png_text *texts,
               std::vector<unsigned char> *bytes, PngErrorText *error) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, error, onPngError, onPngWarning);
    if (png == nullptr) {
        std::snprintf(error->text, sizeof error->text, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 at first and the encoding goes on. If a later libpng call fails, control
    // comes back here with 1, and both structs are released. png and info are not changed after
    // the setjmp, so their values are still reliable then.
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, bytes, appendBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.horizontalDpi > 0 && image.verticalDpi > 0) {
        // Dots per inch to dots per metre, rounded: 500 dpi is 19685.
        auto perMetre = [](int32_t dpi) {
            // An inch is 0.0254 m, hence the factor 10000/254; adding 127, half the divisor,
            // rounds to nearest. For 300 dpi, 3000127 / 254 gives 11811. The 64-bit product cannot
            // overflow for an int32_t dpi.
            return static_cast<png_uint_32>((static_cast<uint64_t>(dpi) * 10000 + 127) / 254);
        };
        png_set_pHYs(png, info, perMetre(image.horizontalDpi), perMetre(image.verticalDpi),
                     PNG_RESOLUTION_METER);
    }
    png_set_text(png, info, texts, 4);
    // libpng keeps these pointers instead of copying the pixels, so rows and image must outlive
    // the write; both belong to the callers.
    png_set_rows(png, info, const_cast<png_bytepp>(rows));
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Result<std::vector<unsigned char>> encodeImage(const CapturedImage &image, ImageFormat format) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
        return Failure{"image has no usable size"};
    }
    if (format == ImageFormat::Raw) {
        return image.pixels;
    }
    std::vector<unsigned char> bytes;
    if (format == ImageFormat::Pgm) {
        // Comment bytes that would end the line are replaced, so the header stays parseable.
        std::string reader = image.reader;
        for (char &c : reader) {
            if (c == '\n' || c == '\r') {
                c = '?';
            }
        }
        std::string header = "P5\n# reader " + reader + "\n# time " + isoTime(image.captured) +
                             "\n# resolution " + resolutionText(image) + "\n" +
                             std::to_string(image.width) + " " + std::to_string(image.height) +
                             "\n255\n";
        bytes.assign(header.begin(), header.end());
        bytes.insert(bytes.end(), image.pixels.begin(), image.pixels.end());
        return bytes;
    }
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (size_t y = 0; y < rows.size(); ++y) {
        rows[y] = const_cast<png_bytep>(image.pixels.data() + y * static_cast<size_t>(image.width));
    }
    PngTexts texts;
    fillTexts(image, texts);
    PngErrorText error{};
    if (!encodePng(image, rows.data(), texts.entries, &bytes, &error)) {
        return Failure{std::string("cannot encode: ") + error.text};
    }
    return bytes;
}

}  // namespace bxhost
