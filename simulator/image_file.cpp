// Grey image files: PNG through libpng, binary PGM by hand (its header is a few words), the
// folder listing in name order, and the byte-bounded cache of decoded pixels.
#include "simulator/image_file.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "png_errors/handlers.h"

namespace bxsim {
namespace {

// Decoded images are kept up to this many bytes (some 350 images of 256 x 360), at least one.
constexpr size_t kCacheBytes = 32u << 20;

// Shared by the PNG and PGM paths, so both refuse an oversized image in the same words; either
// side being too large is enough.
std::string sideFault(uint64_t width, uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels is larger than " +
           std::to_string(kMaxFileImageSide) + " x " + std::to_string(kMaxFileImageSide);
}

// Turns a failed allocation into a return value. decodePng then reports it through png_error,
// whose jump frees the libpng structures that a C++ exception would skip past.
bool resizePixels(std::vector<unsigned char> &pixels, size_t size) noexcept {
    try {
        pixels.assign(size, 0);
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// PNG

struct PngInput {
    const unsigned char *data;
    size_t size;
    size_t at;
    bxpng::ErrorText error;  // libpng's error pointer
};

void readBytes(png_structp png, png_bytep out, png_size_t length) {
    auto *input = static_cast<PngInput *>(png_get_io_ptr(png));
    // Compares what is left with the request instead of adding length to at, so a huge length
    // cannot overflow. png_error does not return, so the copy runs only when all the bytes are
    // there.
    if (input->size - input->at < length) {
        png_error(png, "file ends early (truncated)");
    }
    std::memcpy(out, input->data + input->at, length);
    input->at += length;
}

// The product is taken in 64 bits because a large perMetre times 254 does not fit in 32. For
// 11811: 2999994 + 5000 = 3004994, divided by 10000 gives 300. Values below 20 round to 0.
uint32_t dpiOf(png_uint_32 perMetre) {
    // Dots per metre to dots per inch, rounded: 19685 is 500.
    return static_cast<uint32_t>((static_cast<uint64_t>(perMetre) * 254 + 5000) / 10000);
}

// Only plain data lives across the setjmp, as libpng's longjmp requires; `fault` is set for
// refusals of our own (a colour image, a size too large), `input.error` for libpng's.
bool decodePng(PngInput &input, GreyImage &out, char (&fault)[200]) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input.error, bxpng::keepError,
                                             bxpng::dropWarning);
    if (png == nullptr) {
        std::snprintf(fault, sizeof fault, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &input, readBytes);
    png_set_user_limits(png, 1u << 16, 1u << 16);
    png_set_chunk_malloc_max(png, 8u << 20);
    // Only the pixels and pHYs are of use: every other ancillary chunk is skipped unread, so a
    // small file of compressed text chunks (each inflating to the 8 MiB above) costs nothing.
    static const png_byte kPhys[] = {'p', 'H', 'Y', 's', '\0'};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kPhys, 1);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int colour = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (colour != PNG_COLOR_TYPE_GRAY || depth != 8) {
        const char *kind = colour == PNG_COLOR_TYPE_GRAY         ? "grey"
                           : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? "grey with alpha"
                           : colour == PNG_COLOR_TYPE_PALETTE    ? "palette"
                                                                 : "colour";
        std::snprintf(fault, sizeof fault,
                      "%s PNG of %d bits per sample (only 8-bit grey is shown)", kind, depth);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    if (width > kMaxFileImageSide || height > kMaxFileImageSide) {
        std::snprintf(fault, sizeof fault, "%s", sideFault(width, height).c_str());
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0 && unit == PNG_RESOLUTION_METER && x > 0 &&
        y > 0) {
        out.dpiX = dpiOf(x);
        out.dpiY = dpiOf(y);
    }
    out.width = width;
    out.height = height;
    if (!resizePixels(out.pixels, static_cast<size_t>(width) * height)) {
        png_error(png, "out of memory");
    }
    // Interlaced files are combined pass by pass into the same rows.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 row = 0; row < height; ++row) {
            png_read_row(png, out.pixels.data() + static_cast<size_t>(row) * width, nullptr);
        }
    }
    png_read_end(png, nullptr);  // the rest up to IEND, so a cut file is noticed
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// ---------------------------------------------------------------------------------------------
// PGM

struct PgmHeader {
    // Cursor into the caller's bytes. The helpers below move it forward and never read at or past
    // end.
    const unsigned char *at;
    const unsigned char *end;
    uint32_t dpiX = 0;
    uint32_t dpiY = 0;
};

// A comment "# resolution 500x500 dpi", as bxhost writes it, gives the resolution.
void readComment(PgmHeader &h) {
    // Called with the cursor on '#'. It leaves the cursor on the newline or at the end, and
    // pgmNumber then skips that newline as white space.
    const unsigned char *start = h.at;
    while (h.at < h.end && *h.at != '\n') {
        ++h.at;
    }
    // sscanf needs a terminated string, which the file's bytes are not, so at most 200 bytes of
    // the comment are copied first.
    const std::string text(reinterpret_cast<const char *>(start),
                           static_cast<size_t>(std::min<ptrdiff_t>(h.at - start, 200)));
    unsigned x = 0;
    unsigned y = 0;
    // Zero or more than 100000 on either axis discards the whole comment. With several valid
    // resolution comments the last one wins.
    if (std::sscanf(text.c_str(), "# resolution %ux%u dpi", &x, &y) == 2 && x > 0 && y > 0 &&
        x <= 100000 && y <= 100000) {
        h.dpiX = x;
        h.dpiY = y;
    }
}

// Reads one decimal number after any mix of white space and comment lines. It returns false when
// no digit follows, and leaves the cursor on the byte after the number.
bool pgmNumber(PgmHeader &h, uint64_t &value) {
    for (;;) {
        // strchr also finds the terminating zero of its list, so a zero byte must be excluded or
        // it would pass as white space.
        while (h.at < h.end && std::strchr(" \t\r\n\v\f", *h.at) != nullptr && *h.at != '\0') {
            ++h.at;
        }
        if (h.at < h.end && *h.at == '#') {
            readComment(h);
            continue;
        }
        break;
    }
    const unsigned char *start = h.at;
    value = 0;
    // At most nine digits are taken, so width times height still fits in 64 bits. For "1234567890"
    // the loop stops before the final 0, and the return below fails because a digit is still
    // waiting.
    while (h.at < h.end && *h.at >= '0' && *h.at <= '9' && h.at - start < 9) {
        value = value * 10 + static_cast<uint64_t>(*h.at - '0');
        ++h.at;
    }
    return h.at > start && (h.at == h.end || *h.at < '0' || *h.at > '9');
}

// The caller has already checked the two bytes "P5", which are skipped here. An empty result means
// success. For example "P5 2 2 255", a newline and 4 bytes make a 2 x 2 image: an 11-byte header,
// then exactly 4 pixel bytes.
std::string decodePgm(const unsigned char *data, size_t size, GreyImage &out) {
    PgmHeader h{data + 2, data + size};
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t maximum = 0;
    if (!pgmNumber(h, width) || !pgmNumber(h, height) || !pgmNumber(h, maximum) || h.at == h.end ||
        std::strchr(" \t\r\n\v\f", *h.at) == nullptr || *h.at == '\0') {
        return "PGM header does not parse";
    }
    // Just one byte is skipped, since a first pixel may itself have the value of a white space
    // character.
    ++h.at;  // the one whitespace byte before the pixels
    if (maximum != 255) {
        return "PGM with maximum value " + std::to_string(maximum) + " (only 8-bit, 255, is shown)";
    }
    if (width == 0 || height == 0) {
        return "PGM of no pixels";
    }
    if (width > kMaxFileImageSide || height > kMaxFileImageSide) {
        return sideFault(width, height);
    }
    const size_t pixels = static_cast<size_t>(width * height);
    const auto left = static_cast<size_t>(h.end - h.at);
    if (left < pixels) {
        return "PGM ends early (truncated): " + std::to_string(left) + " of " +
               std::to_string(pixels) + " pixel bytes";
    }
    // An exact length is required, which is why assigning everything from the cursor to the end
    // below yields width times height pixels.
    if (left > pixels) {
        return "PGM has " + std::to_string(left - pixels) + " bytes after its pixels";
    }
    out.width = static_cast<uint32_t>(width);
    out.height = static_cast<uint32_t>(height);
    out.dpiX = h.dpiX;
    out.dpiY = h.dpiY;
    out.pixels.assign(h.at, h.end);
    return "";
}

bool hasImageExtension(const std::string &name) {
    // Asks for at least one character before the four-character extension, so a bare ".png" does
    // not count.
    if (name.size() < 5) {
        return false;
    }
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".png" || tail == ".pgm";
}

}  // namespace

std::string decodeGreyImage(const unsigned char *data, size_t size, GreyImage &out) {
    out = GreyImage{};
    static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) {
        // The size rule is ours: read from IHDR before libpng, whose own limits would answer
        // an oversized file with "Invalid IHDR data".
        if (size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0) {
            const auto big = [&](size_t at) {
                return static_cast<uint64_t>(data[at]) << 24 |
                       static_cast<uint64_t>(data[at + 1]) << 16 |
                       static_cast<uint64_t>(data[at + 2]) << 8 | data[at + 3];
            };
            if (big(16) > kMaxFileImageSide || big(20) > kMaxFileImageSide) {
                return sideFault(big(16), big(20));
            }
        }
        PngInput input{data, size, 0, {}};
        char fault[200] = {};
        if (!decodePng(input, out, fault)) {
            out = GreyImage{};
            if (fault[0] != '\0') {
                return fault;
            }
            return input.error.text[0] != '\0' ? std::string("PNG: ") + input.error.text
                                               : "PNG does not decode";
        }
        return "";
    }
    if (size >= 3 && data[0] == 'P' && data[1] == '5') {
        std::string fault = decodePgm(data, size, out);
        if (!fault.empty()) {
            out = GreyImage{};
        }
        return fault;
    }
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') {
        return std::string("P") + static_cast<char>(data[1]) +
               " file (only binary 8-bit grey PGM, P5, and PNG are shown)";
    }
    return size == 0 ? "empty file" : "neither PNG nor PGM";
}

int openRegularFile(const std::string &path, int extraFlags, struct stat &status,
                    std::string &fault) {
    // Looked at before the open too, so that no device is opened at all; the descriptor's own
    // status decides, since the name may be swapped between the two.
    const auto kind = [](mode_t mode) {
        return S_ISFIFO(mode)   ? " (a FIFO)"
               : S_ISDIR(mode)  ? " (a folder)"
               : S_ISCHR(mode)  ? " (a character device)"
               : S_ISBLK(mode)  ? " (a block device)"
               : S_ISSOCK(mode) ? " (a socket)"
                                : "";
    };
    if ((extraFlags & O_NOFOLLOW) == 0 && ::stat(path.c_str(), &status) == 0 &&
        !S_ISREG(status.st_mode)) {
        fault = std::string("not a regular file") + kind(status.st_mode);
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
    if (fd < 0) {
        fault = errno == ELOOP && (extraFlags & O_NOFOLLOW) != 0
                    ? "now a symbolic link (it was a file when loaded)"
                    : std::strerror(errno);
        return -1;
    }
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        fault = std::string("not a regular file") + kind(status.st_mode);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readRegularFile(const std::string &path, size_t maxBytes, int extraFlags,
                            std::vector<unsigned char> &content) {
    struct stat status {};
    std::string fault;
    const int fd = openRegularFile(path, extraFlags, status, fault);
    if (fd < 0) {
        return fault;
    }
    if (static_cast<uint64_t>(status.st_size) > maxBytes) {
        ::close(fd);
        return "larger than " + std::to_string(maxBytes >> 20) + " MiB";
    }
    content.assign(static_cast<size_t>(status.st_size), 0);
    size_t filled = 0;
    // One byte more than the size told, so a file that grew past the bound is noticed.
    for (;;) {
        if (filled == content.size()) {
            if (content.size() >= maxBytes) {
                unsigned char extra = 0;
                ssize_t n = 0;
                do {
                    n = ::read(fd, &extra, 1);
                } while (n < 0 && errno == EINTR);
                const std::string reason =
                    n > 0   ? "larger than " + std::to_string(maxBytes >> 20) + " MiB"
                    : n < 0 ? std::string(std::strerror(errno))
                            : std::string();
                ::close(fd);
                return reason;
            }
            content.resize(std::min(maxBytes, content.size() + (64u << 10)));
        }
        const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return reason;
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    content.resize(filled);
    return "";
}

std::string readGreyImage(const std::string &path, GreyImage &out, int extraFlags) {
    std::vector<unsigned char> bytes;
    if (std::string fault = readRegularFile(path, kMaxImageFileBytes, extraFlags, bytes);
        !fault.empty()) {
        return fault;
    }
    return decodeGreyImage(bytes.data(), bytes.size(), out);
}

std::string loadStopped(const std::atomic<int> *interrupt) {
    const int signal = interrupt != nullptr ? interrupt->load() : 0;
    if (signal == 0) {
        return "";
    }
    return std::string("loading stopped by ") + (signal == SIGINT ? "SIGINT"
                                                 : signal == SIGTERM
                                                     ? "SIGTERM"
                                                     : "signal " + std::to_string(signal));
}

std::string LoadBudget::facts(const std::string &path, GreyImage &facts, int extraFlags) {
    facts = GreyImage{};
    if (std::string stop = interrupted(); !stop.empty()) {
        return stop;
    }
    struct stat status {};
    std::string fault;
    const int fd = openRegularFile(path, extraFlags, status, fault);
    if (fd < 0) {
        return fault;
    }
    ::close(fd);
    const auto identity = std::make_pair(status.st_dev, status.st_ino);
    if (auto found = known_.find(identity); found != known_.end()) {
        facts = found->second.facts;
        return found->second.fault;
    }
    GreyImage decoded;
    Known known;
    known.fault = readGreyImage(path, decoded, extraFlags);
    if (known.fault.empty()) {
        const uint64_t pixels = static_cast<uint64_t>(decoded.width) * decoded.height;
        if (decoded_ + pixels > budget_) {
            return "decoding it would pass the scenario's budget of " + std::to_string(budget_) +
                   " decoded pixels (" + std::to_string(decoded_) +
                   " so far, each file counted once)";
        }
        decoded_ += pixels;
        known.facts = decoded;
        known.facts.pixels = {};
    }
    facts = known.facts;
    std::string result = known.fault;
    known_.emplace(identity, std::move(known));
    return result;
}

std::string loadImageFolder(const std::string &folder, LoadBudget &budget, ImageList &out) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        return "cannot read image folder " + folder + ": " + error.message();
    }
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            return "cannot read image folder " + folder + ": " + error.message();
        }
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || !hasImageExtension(name)) {
            continue;
        }
        if (names.size() >= kMaxFolderImages) {
            return "image folder " + folder + " holds more than " +
                   std::to_string(kMaxFolderImages) + " images";
        }
        names.push_back(name);
    }
    if (error) {
        return "cannot read image folder " + folder + ": " + error.message();
    }
    if (names.empty()) {
        return "image folder " + folder + " holds no .png or .pgm file";
    }
    std::sort(names.begin(), names.end());
    ImageList list;
    list.images.reserve(names.size());
    for (const std::string &name : names) {
        const std::string path = (fs::path(folder) / name).string();
        GreyImage image;
        if (std::string fault = budget.facts(path, image); !fault.empty()) {
            return path + ": " + fault;
        }
        list.images.push_back(
            FileImage{path, image.width, image.height, image.dpiX, image.dpiY, 0});
    }
    out = std::move(list);
    return "";
}

std::shared_ptr<const std::vector<unsigned char>> FileImageCache::pixels(const FileImage &image,
                                                                         std::string &error) {
    {
        bx::MutexLock lock(lock_);
        if (auto found = entries_.find(image.path); found != entries_.end()) {
            ages_.splice(ages_.begin(), ages_, found->second.age);
            return found->second.pixels;
        }
    }
    GreyImage decoded;
    error = readGreyImage(image.path, decoded, image.noFollow ? O_NOFOLLOW : 0);
    if (error.empty() && (decoded.width != image.width || decoded.height != image.height)) {
        error = "now " + std::to_string(decoded.width) + " x " + std::to_string(decoded.height) +
                " pixels, " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                " when loaded";
    }
    if (!error.empty()) {
        error = image.path + ": " + error;
        return nullptr;
    }
    auto shared = std::make_shared<const std::vector<unsigned char>>(std::move(decoded.pixels));
    bx::MutexLock lock(lock_);
    if (entries_.count(image.path) != 0) {
        return shared;  // a racing caller decoded it first
    }
    while (!ages_.empty() && bytes_ + shared->size() > kCacheBytes) {
        auto oldest = entries_.find(ages_.back());
        bytes_ -= oldest->second.pixels->size();
        entries_.erase(oldest);
        ages_.pop_back();
    }
    ages_.push_front(image.path);
    entries_.emplace(image.path, Entry{shared, ages_.begin()});
    bytes_ += shared->size();
    return shared;
}

// All three are reset together, as bytes_ must equal the sum of the cached sizes. Pixels already
// handed out live on through their shared pointers.
void FileImageCache::clear() {
    bx::MutexLock lock(lock_);
    entries_.clear();
    ages_.clear();
    bytes_ = 0;
}

}  // namespace bxsim
