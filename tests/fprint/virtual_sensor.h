// Test side of libfprint's virtual image reader: a client of its socket that plays the finger,
// and synthetic ridge images with enough minutiae for libfprint to accept them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bxtest {

// A ridge image libfprint finds minutiae in: the simulator's synthetic finger when it is built,
// else curved ridges ~9 px apart with a dozen forks and endings. Different seeds differ.
std::vector<unsigned char> ridgeImage(uint32_t width, uint32_t height, uint32_t seed);

// A fresh folder /tmp/PREFIX-XXXXXX for one test's virtual image reader, and its socket there,
// which libfprint is told of (it reads FP_VIRTUAL_IMAGE and FP_DRIVERS_WHITELIST when its context
// is made, in ABSInitialize). False when no folder could be made.
bool makeVirtualReaderFolder(const char *prefix, std::string *folder, std::string *socket);

class VirtualSensor {
  public:
    VirtualSensor() = default;
    ~VirtualSensor();
    VirtualSensor(const VirtualSensor &) = delete;
    VirtualSensor &operator=(const VirtualSensor &) = delete;

    // Connects to the socket the driver made when the device was opened.
    bool connect(const std::string &path);
    void disconnect();

    bool sendImage(int32_t width, int32_t height, const std::vector<unsigned char> &pixels);
    bool sendRetry() { return send(-1, 0); }
    bool sendDeviceError(int32_t code) { return send(-2, code); }
    bool sendAutomaticFinger(bool on) { return send(-3, on ? 1 : 0); }
    bool sendFinger(bool on) { return send(-4, on ? 1 : 0); }
    bool sendUnplug() { return send(-5, 0); }

    // Waits (bounded) until the driver has dropped this client; false if it has not.
    bool waitDropped(int milliseconds);

    // A header alone: the two words of any message.
    bool send(int32_t first, int32_t second);

  private:
    bool write(const void *data, size_t length);
    int fd_ = -1;
};

}  // namespace bxtest
