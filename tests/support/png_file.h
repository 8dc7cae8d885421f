// A PNG file read back with libpng, for tests of what bxhost writes: size, depth, colour type,
// the pHYs chunk, the text chunks and every pixel. Programs that include it link libpng.
#pragma once

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bxtest {

// Decodes a whole PNG into one value that tests can compare, with failure reported in the value
// itself. readPng hands libpng the address of its result, so onPngReadError can store the message
// there before jumping back to the cleanup branch. The image fields are filled only after the full
// decode, and ok is set last.
struct Png {
    bool ok = false;
    std::string error;
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = 0;
    bool hasPhys = false;
    uint32_t xPerMetre = 0, yPerMetre = 0;
    int physUnit = -1;
    std::map<std::string, std::string> texts;  // tEXt, zTXt and iTXt chunks by keyword
    std::vector<unsigned char> pixels;         // rows one after another
};

// libpng requires an error handler not to return, hence the jump to the setjmp in readPng. The
// message is copied into the result first.
inline void onPngReadError(png_structp png, png_const_charp message) {
    static_cast<Png *>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

inline Png readPng(const std::string &path) {
    Png result;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        result.error = std::strerror(errno);
        return result;
    }
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &result, onPngReadError, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return result;
    }
    png_init_io(png, file);
    // No transformation is asked for, so samples keep the file's own depth and layout.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    result.bitDepth = png_get_bit_depth(png, info);
    result.colorType = png_get_color_type(png, info);
    png_uint_32 x = 0, y = 0;
    int unit = -1;
    // Without a pHYs chunk the densities stay 0 and the unit -1.
    result.hasPhys = png_get_pHYs(png, info, &x, &y, &unit) != 0;
    result.xPerMetre = x;
    result.yPerMetre = y;
    result.physUnit = unit;
    png_textp texts = nullptr;
    const int textCount = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < textCount; ++i) {
        // A repeated keyword keeps only its last text.
        result.texts[texts[i].key] = std::string(texts[i].text, texts[i].text_length);
    }
    png_bytepp rows = png_get_rows(png, info);
    // Packed size of a row: 10 grey pixels take 2 bytes at depth 1, 20 at depth 16.
    const size_t rowBytes = png_get_rowbytes(png, info);
    for (uint32_t row = 0; row < result.height; ++row) {
        result.pixels.insert(result.pixels.end(), rows[row], rows[row] + rowBytes);
    }
    result.ok = true;
    // Frees the rows and texts libpng owns, so both are copied before this.
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return result;
}

}  // namespace bxtest
