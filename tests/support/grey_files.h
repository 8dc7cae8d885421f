// Image files and folders for the tests of image folders and recorded sessions: a temporary
// folder removed with its contents, PNG files of any colour type and depth written with libpng,
// PGM bytes, and plain files. Programs that include it link libpng.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bxtest {

class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/bx-files.XXXXXX";
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
        EXPECT_FALSE(path_.empty());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void writeBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Pixels that differ from image to image and from row to row.
inline std::vector<unsigned char> pattern(uint32_t width, uint32_t height, uint32_t salt,
                                          uint32_t channels = 1) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * channels);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<unsigned char>((i * 37 + salt * 101 + i / width) & 0xff);
    }
    return pixels;
}

// A PNG of `colorType` and `depth` (rows of width * channels * depth / 8 bytes taken from
// `pixels`), with pHYs in dots per metre when `perMetre` > 0.
inline void writePng(const std::string &path, uint32_t width, uint32_t height,
                     const std::vector<unsigned char> &pixels, int colorType = PNG_COLOR_TYPE_GRAY,
                     int depth = 8, uint32_t perMetre = 0) {
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        FAIL() << "libpng failed writing " << path;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, depth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (perMetre > 0) {
        png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    const size_t channels = colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    const size_t stride = width * channels * static_cast<size_t>(depth) / 8;
    std::vector<unsigned char> row(stride);
    for (uint32_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < stride; ++x) {
            const size_t at = y * stride + x;
            row[x] = at < pixels.size() ? pixels[at] : 0;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// A binary PGM (P5) with an optional comment line.
inline std::string pgm(uint32_t width, uint32_t height, const std::vector<unsigned char> &pixels,
                       const std::string &comment = "", unsigned maximum = 255) {
    std::string text = "P5\n" + (comment.empty() ? "" : "# " + comment + "\n") +
                       std::to_string(width) + " " + std::to_string(height) + "\n" +
                       std::to_string(maximum) + "\n";
    return text + std::string(pixels.begin(), pixels.end());
}

}  // namespace bxtest
