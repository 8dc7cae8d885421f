// Writes impressions of synthetic fingers as PGM files, exactly as the simulated reader renders
// them, for the quality measurement and the contact sheet.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "simulator/fingerprint/fingerprint.h"

namespace {

// Turns a command line into a set of fingerprint images. main checks each option, builds one
// finger per index from the seed, prints its pattern class and ridge period, and renders its
// impressions into one reused buffer that is written out as binary PGM. All options are parsed
// before the first finger is built, so a bad value leaves no files behind. Exit code 2 means a
// wrong command line, 1 a failed write or an exception, and 0 success or help.
void usage(FILE *to) {
    std::fprintf(to,
                 "usage: fp_render OUTDIR [--seed S] [--fingers FIRST COUNT] [--impressions N]\n"
                 "                 [--format W H DPI] [--quality good|mixed|poor]\n"
                 "  Writes OUTDIR/f<finger>_i<n>.pgm for fingers FIRST..FIRST+COUNT-1 (default\n"
                 "  0 16) and impressions 0..N-1 (default 12) of seed S (default 1), rendered\n"
                 "  at W x H pixels and DPI (default 256 360 500), quality default mixed.\n");
}

// Accepts the text only if all of it is a number up to high: with high 4096, 4096 and 0x1000 pass
// while 4097 and 12x fail. A leading minus is refused first because strtoull would take it and
// wrap the value. The output may be written even when the result is false, so callers must not use
// it then.
bool number(const char *text, unsigned long long high, unsigned long long &value) {
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    char *end = nullptr;
    // strtoull sets errno on overflow but does not reset it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    value = std::strtoull(text, &end, 0);
    return errno == 0 && *end == '\0' && value <= high;
}

}  // namespace

int main(int argc, char **argv) try {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string dir = argv[1];
    unsigned long long seed = 1, first = 0, count = 16, impressions = 12, w = 256, h = 360,
                       dpi = 500;
    bxfp::Quality quality = bxfp::Quality::Mixed;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // Gives null past the last argument, which number refuses, so a missing value makes ok
        // false.
        auto arg = [&](int k) { return i + k < argc ? argv[i + k] : nullptr; };
        bool ok = true;
        if (option == "--seed") {
            ok = number(arg(1), ~0ULL, seed), i += 1;
        } else if (option == "--fingers") {
            ok = number(arg(1), 0xffffffffULL, first) && number(arg(2), 100000, count), i += 2;
        } else if (option == "--impressions") {
            ok = number(arg(1), 100000, impressions), i += 1;
        } else if (option == "--format") {
            ok = number(arg(1), 4096, w) && number(arg(2), 4096, h) && number(arg(3), 100000, dpi),
            i += 3;
        } else if (option == "--quality") {
            const char *q = arg(1);
            ok = q != nullptr;
            if (ok && std::strcmp(q, "good") == 0) {
                quality = bxfp::Quality::Good;
            } else if (ok && std::strcmp(q, "poor") == 0) {
                quality = bxfp::Quality::Poor;
            } else if (!ok || std::strcmp(q, "mixed") != 0) {
                ok = false;
            }
            i += 1;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "fp_render: bad option or value at '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    const bxfp::Format format{static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                              static_cast<uint32_t>(dpi), static_cast<uint32_t>(dpi)};
    std::vector<unsigned char> img(static_cast<size_t>(w) * h);
    for (unsigned long long f = first; f < first + count; ++f) {
        const bxfp::Finger finger(seed, static_cast<uint32_t>(f), format, quality);
        // The names are indexed by the numeric value of pattern(), so they must stay in the order
        // of its enumerators.
        static const char *const kClass[] = {"left-loop", "right-loop", "whorl", "arch",
                                             "tented-arch"};
        std::printf("finger %llu %s period %.3f mm\n", f,
                    kClass[static_cast<int>(finger.pattern())], finger.ridgePeriodMm());
        for (unsigned long long n = 0; n < impressions; ++n) {
            finger.impression(static_cast<uint32_t>(n), img.data());
            const std::string path =
                dir + "/f" + std::to_string(f) + "_i" + std::to_string(n) + ".pgm";
            FILE *out = std::fopen(path.c_str(), "wb");
            if (out == nullptr) {
                std::perror(path.c_str());
                return 1;
            }
            std::fprintf(out, "P5\n%llu %llu\n255\n", w, h);
            const bool written = std::fwrite(img.data(), 1, img.size(), out) == img.size();
            // fclose flushes buffered bytes and can fail although fwrite succeeded. It is called
            // first in the condition so that the file is closed after a short write too.
            if (std::fclose(out) != 0 || !written) {
                std::fprintf(stderr, "fp_render: cannot write %s\n", path.c_str());
                return 1;
            }
        }
    }
    return 0;
} catch (const std::exception &e) {
    std::fprintf(stderr, "fp_render: %s\n", e.what());
    return 1;
}
