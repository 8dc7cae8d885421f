// Preloaded into bxhost by the view's tests: the reader library turns slow for one simulated
// reader (BXTEST_SLOW_READER names its device) when its capture is cancelled, as a reader that
// trickles its image would: the first ABSCancelOperation on it says so through the FIFO
// BXTEST_SLOW_READER_DIR/arrived and then holds until the test writes to .../release (at most
// BXTEST_SLOW_READER_MS), so that the test decides when the stop ends, by events.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reader/bsapi.h"

namespace {

template <typename Function>
Function nextDefinition(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The slow reader's connection: written by its ABSOpen, read by cancels (0: not open yet).
std::atomic<uint32_t> slow{0};
// Set by the one cancel that holds.
std::atomic<bool> held{false};

void hold() {
    const char *dir = std::getenv("BXTEST_SLOW_READER_DIR");
    const char *bound = std::getenv("BXTEST_SLOW_READER_MS");
    if (dir == nullptr || bound == nullptr) {
        return;
    }
    // The release end first, so that the test can open it as soon as it hears of the arrival.
    const int release =
        open((std::string(dir) + "/release").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int arrived =
        open((std::string(dir) + "/arrived").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (arrived >= 0) {
        const ssize_t written = write(arrived, "1", 1);
        static_cast<void>(written);
        close(arrived);
    }
    if (release >= 0) {
        pollfd entry{release, POLLIN, 0};
        poll(&entry, 1, std::atoi(bound));
        close(release);
    }
}

}  // namespace

extern "C" int32_t ABSOpen(const char *device, uint32_t *connection) {
    static const auto open = nextDefinition<decltype(&ABSOpen)>("ABSOpen");
    const int32_t result = open(device, connection);
    const char *target = std::getenv("BXTEST_SLOW_READER");
    if (result == ABS_STATUS_OK && target != nullptr && device != nullptr &&
        std::strcmp(device, target) == 0 && slow.load() == 0) {
        slow = *connection;
    }
    return result;
}

extern "C" int32_t ABSCancelOperation(uint32_t connection, uint32_t operationNumber) {
    static const auto cancel =
        nextDefinition<decltype(&ABSCancelOperation)>("ABSCancelOperation");
    if (connection != 0 && connection == slow.load() && !held.exchange(true)) {
        hold();
    }
    return cancel(connection, operationNumber);
}
