// Plays the finger on libfprint's virtual image reader by hand: sends synthetic ridge images to
// its socket, so bxhost (or any host) can capture from the libfprint reader library without one.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fprint/virtual_sensor.h"

namespace {

void usage(FILE *to) {
    std::fprintf(
        to,
        "usage: fp_virtual_feed SOCKET [--count N] [--size WxH] [--seed S] [--wait SECONDS]\n"
        "  Connects to the virtual image reader's socket (FP_VIRTUAL_IMAGE of the host),\n"
        "  waiting up to --wait seconds (default 10) for the host to open the reader,\n"
        "  sends N ridge images (default 1; 256x360; seeds S, S+1, ...; S default 1),\n"
        "  then stays connected until the host closes the reader, or --wait seconds.\n");
}

bool parseNumber(const char *text, long low, long high, long &value) {
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string socket = argv[1];
    long count = 1, width = 256, height = 360, seed = 1, wait = 10;
    for (int i = 2; i < argc; i += 2) {
        const std::string option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (ok && option == "--count") {
            ok = parseNumber(value, 1, 100000, count);
        } else if (ok && option == "--seed") {
            ok = parseNumber(value, 0, 0xffffffffL, seed);
        } else if (ok && option == "--wait") {
            ok = parseNumber(value, 1, 86400, wait);
        } else if (ok && option == "--size") {
            const std::string text = value;
            const size_t x = text.find('x');
            ok = x != std::string::npos &&
                 parseNumber(text.substr(0, x).c_str(), 16, 5000, width) &&
                 parseNumber(text.substr(x + 1).c_str(), 16, 5000, height);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "fp_virtual_feed: bad option or value at '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    // The driver makes the socket only when the host opens the reader; a person starts this tool
    // next to the host, so it retries for a while rather than asking them to time it.
    bxtest::VirtualSensor sensor;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    while (!sensor.connect(socket)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "fp_virtual_feed: no reader listening on %s after %ld s\n",
                         socket.c_str(), wait);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (long n = 0; n < count; ++n) {
        const auto pixels =
            bxtest::ridgeImage(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                               static_cast<uint32_t>(seed + n));
        // Blocks while the socket is full, until the driver has read earlier images.
        if (!sensor.sendImage(static_cast<int32_t>(width), static_cast<int32_t>(height), pixels)) {
            std::fprintf(stderr,
                         "fp_virtual_feed: the reader closed the connection after %ld images\n", n);
            return 1;
        }
        std::printf("sent image %ld (%ldx%ld, seed %ld)\n", n + 1, width, height, seed + n);
        std::fflush(stdout);
    }
    // Closing now could drop images still in the socket: the driver reads them on its own time.
    if (!sensor.waitDropped(static_cast<int>(wait * 1000))) {
        std::fprintf(stderr, "fp_virtual_feed: the reader is still open after %ld s\n", wait);
    }
    return 0;
}
