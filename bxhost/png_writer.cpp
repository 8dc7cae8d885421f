// PNG encoding through libpng, written to a temporary file and renamed into place.
#include "bxhost/png_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace bxhost {
namespace {

// Encodes 8-bit grey images as PNG, either into memory or into a temporary file that is synced and
// then renamed to its final name. Both ways share one encoder, which turns libpng's jumps on error
// into a returned message; an empty string means success. A mutex-guarded queue feeds a single
// thread that writes each image to its file and hands the outcome to a callback. Preparing the
// output folder comes before that thread starts, because it also settles the file mode that later
// writes use.
std::string folderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // A slash at index 0 is the root itself: "/a.png" gives "/", where the substring would be
    // empty.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// libpng reports errors by longjmp; the message is kept for the caller.
struct PngErrorText {
    char text[200];
};

// libpng requires that an error handler does not return, so this one jumps back to the setjmp in
// encode. Messages longer than 199 characters are cut.
void onPngError(png_structp png, png_const_charp message) {
    auto *error = static_cast<PngErrorText *>(png_get_error_ptr(png));
    std::snprintf(error->text, sizeof error->text, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Encodes into `file`. Only plain data lives across the setjmp, as libpng's longjmp requires.
bool encode(FILE *file, const CapturedImage &image, const png_bytep *rows, PngErrorText *error) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, error, onPngError, onPngWarning);
    if (png == nullptr) {
        std::snprintf(error->text, sizeof error->text, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp gives 0 on the first pass; a later libpng error comes back here with 1, and both
    // structs are freed in one place.
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.horizontalDpi > 0 && image.verticalDpi > 0) {
        // Dots per inch to dots per metre, rounded: 500 dpi is 19685.
        auto perMetre = [](int32_t dpi) {
            // An inch is 254/10000 m, and adding 127, half the divisor, rounds to nearest: 500
            // gives 5000127 / 254 = 19685. The 64-bit product cannot overflow for any int32_t dpi.
            return static_cast<png_uint_32>((static_cast<uint64_t>(dpi) * 10000 + 127) / 254);
        };
        png_set_pHYs(png, info, perMetre(image.horizontalDpi), perMetre(image.verticalDpi),
                     PNG_RESOLUTION_METER);
    }
    png_set_rows(png, info, const_cast<png_bytepp>(rows));
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Encodes the whole image into `file`; "" or libpng's message.
std::string encodeImage(FILE *file, const CapturedImage &image) {
    // The row pointers refer into image.pixels without copying: at width 256, row 2 starts at byte
    // 512. The vector lives here and not in encode, where a longjmp could skip its destructor.
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (size_t y = 0; y < rows.size(); ++y) {
        rows[y] = const_cast<png_bytep>(image.pixels.data() + y * static_cast<size_t>(image.width));
    }
    PngErrorText pngError{};
    return encode(file, image, rows.data(), &pngError) ? std::string() : pngError.text;
}

std::string errnoText(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

mode_t creationMode() {
    // The umask is read once, before any thread could change it, to give files 0666 & ~umask.
    static const mode_t mode = [] {
        // umask can only be read by setting it, so the second call puts the old value back. A mask
        // of 022 gives mode 0644.
        mode_t mask = umask(022);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

}  // namespace

std::string writePngAtomically(const CapturedImage &image) {
    // encodeImage reads width * height bytes unchecked, so the buffer must match exactly: 640 x
    // 480 needs 307200.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
        return "cannot write " + image.path + ": image has no usable size";
    }
    // "out/a.png" becomes "out/.a.png.XXXXXX"; staying in the same folder keeps the rename within
    // one file system. mkostemp fills in the X's in place.
    std::string temporary = folderOf(image.path) + "/." + baseOf(image.path) + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return errnoText("cannot create a file in", folderOf(image.path));
    }
    // mkostemp creates the file with mode 0600, so the usual mode is set explicitly.
    fchmod(fd, creationMode());
    FILE *file = fdopen(fd, "wb");
    if (file == nullptr) {
        std::string error = errnoText("cannot write", temporary);
        // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose does it.
        close(fd);
        unlink(temporary.c_str());
        return error;
    }
    std::string error = encodeImage(file, image);
    if (!error.empty()) {
        error = "cannot encode " + image.path + ": " + error;
    } else if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
        error = errnoText("cannot write", image.path);
    }
    // The file is closed even after an error, but a failure here is reported only if nothing
    // failed earlier, so the first cause is kept.
    if (std::fclose(file) != 0 && error.empty()) {
        error = errnoText("cannot write", image.path);
    }
    if (error.empty() && rename(temporary.c_str(), image.path.c_str()) != 0) {
        error = errnoText("cannot rename into", image.path);
    }
    if (!error.empty()) {
        unlink(temporary.c_str());
    }
    return error;
}

std::string encodePng(const CapturedImage &image, std::string &png) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
        return "image has no usable size";
    }
    char *buffer = nullptr;
    size_t size = 0;
    FILE *file = open_memstream(&buffer, &size);
    if (file == nullptr) {
        return std::string("cannot encode: ") + std::strerror(errno);
    }
    std::string error = encodeImage(file, image);
    if (!error.empty()) {
        error = "cannot encode: " + error;
    }
    // open_memstream guarantees buffer and size only after a flush or close, so they are read
    // after this. On failure png keeps its old content.
    if (std::fclose(file) != 0 && error.empty()) {
        error = std::string("cannot encode: ") + std::strerror(errno);
    }
    if (error.empty()) {
        png.assign(buffer, size);
    }
    std::free(buffer);
    return error;
}

std::string prepareOutputFolder(const std::string &folder) {
    // The umask must be read before the writer thread exists.
    creationMode();
    std::string partial;
    size_t position = 0;
    while (position != std::string::npos) {
        // Searching from position + 1 steps over a leading slash: "/a/b" yields "/a", then "/a/b",
        // each parent before its child.
        position = folder.find('/', position + 1);
        partial = folder.substr(0, position);
        if (partial.empty() || partial == "/") {
            continue;
        }
        // EEXIST is also what a plain file of that name gives, so the stat below decides whether
        // the path is a folder.
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            return "cannot create output folder " + folder + ": " + std::strerror(errno);
        }
    }
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        return "cannot use output folder " + folder + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return "cannot use output folder " + folder + ": " + std::strerror(ENOTDIR);
    }
    std::string probe = folder + "/.bxhost-probe.XXXXXX";
    int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        return "cannot write to output folder " + folder + ": " + std::strerror(errno);
    }
    close(fd);
    unlink(probe.c_str());
    return "";
}

PngWriter::PngWriter(Done done) : done_(std::move(done)), thread_([this] { run(); }) {}

// closing_ is set under the lock so the writer cannot miss it between testing its condition and
// going to sleep.
PngWriter::~PngWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void PngWriter::push(CapturedImage image) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(image));
    }
    wake_.notify_one();
}

void PngWriter::run() {
    const pid_t self = gettid();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        // Waking with an empty queue means closing_ is set; while images remain they are written
        // first, even during shutdown.
        if (queue_.empty()) {
            return;
        }
        CapturedImage image = std::move(queue_.front());
        queue_.pop_front();
        // Encoding and the callback run unlocked, so push is not held up by the disk.
        lock.unlock();
        std::string error = writePngAtomically(image);
        done_(image, self, error);
        lock.lock();
    }
}

}  // namespace bxhost
