// The virtual reader's test client and the ridge images it sends.
#include "fprint/virtual_sensor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "simulator/fingerprint/fingerprint.h"

namespace bxtest {

bool makeVirtualReaderFolder(const char *prefix, std::string *folder, std::string *socket) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp fills in the X's within the string itself, so from here on pattern holds the real
    // folder's path.
    if (mkdtemp(pattern.data()) == nullptr) {
        return false;
    }
    *folder = pattern;
    *socket = pattern + "/reader.sock";
    setenv("FP_VIRTUAL_IMAGE", socket->c_str(), 1);
    setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
    return true;
}

std::vector<unsigned char> ridgeImage(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height);
    // Being set is enough: even an empty value selects the plain ridges drawn below.
    if (std::getenv("BXTEST_PLAIN_RIDGES") == nullptr) {
        bxfp::Finger(seed, seed % 10, bxfp::Format{width, height, 500, 500}, bxfp::Quality::Mixed)
            .impression(seed, pixels.data());
        return pixels;
    }
    uint32_t state = seed * 2654435761u + 12345u;
    // A linear congruential step modulo 2^32. Its top 24 bits over 2^24 give a float from 0 up to
    // but not including 1, without rounding. All draws share one state, so adding or reordering
    // one changes the image a seed gives.
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    };
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // Between 0.6 and 1.2 widths left of the image: for a width of 100, x lies between -60 and
    // -120.
    const float cx = -0.6f * w * (1.0f + next());
    const float cy = h * (0.3f + 0.4f * next());
    // Each spiral point adds one ridge around it: a ridge ends or forks there (a minutia).
    struct Spiral {
        float x, y, turns;
    };
    std::vector<Spiral> spirals;
    for (int i = 0; i < 12; ++i) {
        spirals.push_back(
            {(0.1f + 0.8f * next()) * w, (0.1f + 0.8f * next()) * h, next() < 0.5f ? 1.0f : -1.0f});
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x);
            const float fy = static_cast<float>(y);
            // Curved ridges about 9 px apart, around a centre left of the image.
            float phase = 6.2831853f * std::hypot(fx - cx, fy - cy) / 9.0f;
            for (const Spiral &m : spirals) {
                // One trip around the point changes the phase by 2 pi, one ridge period. atan2
                // also jumps by 2 pi at its cut, which the cosine hides only because turns is a
                // whole number.
                phase += m.turns * std::atan2(fy - m.y, fx - m.x);
            }
            const float noise = 16.0f * (next() - 0.5f);
            // Without noise this spans 50 to 230, and the noise adds at most 8 either way.
            const float grey = 140.0f + 90.0f * std::cos(phase) + noise;
            pixels[static_cast<size_t>(y) * width + x] =
                static_cast<unsigned char>(std::fmin(255.0f, std::fmax(0.0f, grey)));
        }
    }
    return pixels;
}

VirtualSensor::~VirtualSensor() {
    disconnect();
}

bool VirtualSensor::connect(const std::string &path) {
    disconnect();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, as its terminating NUL needs a byte.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        // Closes the new socket and resets fd_ to -1, so a failed connect leaves nothing that send
        // would use.
        disconnect();
        return false;
    }
    return true;
}

void VirtualSensor::disconnect() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool VirtualSensor::waitDropped(int milliseconds) {
    pollfd entry{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&entry, 1, milliseconds) != 1) {
        return false;
    }
    char byte = 0;
    // Zero is the peer's orderly close and a negative result an error; both count as dropped. A
    // byte that arrives is consumed and means the peer is still there.
    return recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
}

bool VirtualSensor::write(const void *data, size_t length) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (length > 0) {
        // The socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into a false return instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool VirtualSensor::send(int32_t first, int32_t second) {
    const int32_t header[2] = {first, second};
    // write does not check fd_ itself, so this test comes first.
    return fd_ >= 0 && write(header, sizeof(header));
}

bool VirtualSensor::sendImage(int32_t width, int32_t height,
                              const std::vector<unsigned char> &pixels) {
    // The sides go first as the header; if that fails, no pixels follow.
    return send(width, height) && write(pixels.data(), pixels.size());
}

}  // namespace bxtest
