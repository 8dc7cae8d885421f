// Writes impressions of synthetic fingers as PGM files for a look by eye, and times rendering.
// Usage: fp_dump OUTDIR [seed] [fingers] [impressions] [width] [height]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simulator/fingerprint/fingerprint.h"

// Renders fingers 0 up to the requested count at 500 dpi, prints how long building a finger and
// rendering an impression take, and writes the first impressions of each finger to OUTDIR, which
// has to exist. Timing comes first and is kept apart from file output, so writing files is not
// part of the measured spans. One image buffer serves all renderings and is overwritten by each. A
// file that cannot be opened ends the run with 1, a missing OUTDIR argument with 2.
int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTDIR [seed] [fingers] [impressions] [w] [h]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1;
    uint32_t fingers = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 4;
    uint32_t count = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 2;
    uint32_t w = argc > 5 ? static_cast<uint32_t>(std::atoi(argv[5])) : 256;
    uint32_t h = argc > 6 ? static_cast<uint32_t>(std::atoi(argv[6])) : 360;
    using Clock = std::chrono::steady_clock;
    std::vector<unsigned char> img(static_cast<size_t>(w) * h);
    for (uint32_t f = 0; f < fingers; ++f) {
        auto t0 = Clock::now();
        bxfp::Finger finger(seed, f, bxfp::Format{w, h, 500, 500}, bxfp::Quality::Mixed);
        auto t1 = Clock::now();
        // Averaging over 200 different impressions evens out single slow ones: 100 ms in total is
        // printed as 0.500 ms.
        const int reps = 200;
        for (int i = 0; i < reps; ++i) {
            finger.impression(static_cast<uint32_t>(i), img.data());
        }
        auto t2 = Clock::now();
        std::printf("finger %u: build %.1f ms, impression %.3f ms\n", f,
                    std::chrono::duration<double, std::milli>(t1 - t0).count(),
                    std::chrono::duration<double, std::milli>(t2 - t1).count() / reps);
        for (uint32_t n = 0; n < count; ++n) {
            finger.impression(n, img.data());
            std::string path = dir + "/f" + std::to_string(f) + "_" + std::to_string(n) + ".pgm";
            FILE *out = std::fopen(path.c_str(), "wb");
            if (out == nullptr) {
                std::perror(path.c_str());
                return 1;
            }
            std::fprintf(out, "P5\n%u %u\n255\n", w, h);
            std::fwrite(img.data(), 1, img.size(), out);
            std::fclose(out);
        }
    }
    return 0;
}
