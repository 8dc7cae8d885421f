// Preloaded into bxhost by end-to-end tests: unplugs the simulated reader named in
// BXTEST_UNPLUG_AFTER_IMAGE once its first image has been delivered, so that "an image, then the
// unplug" holds on any machine, where a scenario's unplug time can come before the first image.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "reader/bsapi.h"

namespace {

template <typename Function>
Function nextDefinition(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The watched reader's connection: written by its ABSOpen, read by grabs (0: not open yet).
std::atomic<uint32_t> watched{0};
// Set once a grab on that connection returned an image; read by its later grabs.
std::atomic<bool> imageReturned{false};
// Set by the one grab that unplugs the reader.
std::atomic<bool> unplugged{false};

}  // namespace

extern "C" int32_t ABSOpen(const char *device, uint32_t *connection) {
    static const auto open = nextDefinition<decltype(&ABSOpen)>("ABSOpen");
    const int32_t result = open(device, connection);
    const char *target = std::getenv("BXTEST_UNPLUG_AFTER_IMAGE");
    if (result == ABS_STATUS_OK && target != nullptr && device != nullptr &&
        std::strcmp(device, target) == 0 && watched.load() == 0) {
        watched = *connection;
    }
    return result;
}

extern "C" int32_t ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                           AbsImage **image, uint32_t flags) {
    static const auto grab = nextDefinition<decltype(&ABSGrab)>("ABSGrab");
    const bool ours = connection != 0 && connection == watched.load();
    // The capture thread grabs again only after its image callback has returned: the host has
    // had the image before the reader goes.
    if (ours && imageReturned.load() && !unplugged.exchange(true)) {
        using Detach = int32_t (*)(const char *);
        if (auto detach = reinterpret_cast<Detach>(dlsym(RTLD_DEFAULT, "bxsim_detach"))) {
            detach(std::getenv("BXTEST_UNPLUG_AFTER_IMAGE"));
        }
    }
    const int32_t result = grab(connection, operation, purpose, image, flags);
    if (ours && result == ABS_STATUS_OK) {
        imageReturned = true;
    }
    return result;
}
