// Loads the simulated reader library by path, leaves it busy (a timer waiting for a plug event,
// a device list not freed), unloads it and exits: the unload must join its thread and release
// its memory, so that this prints "unloaded" and exits 0, with no leak under LeakSanitizer.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"

template <class F>
F symbol(void *library, const char *name) {
    void *address = dlsym(library, name);
    if (address == nullptr) {
        std::printf("missing %s\n", name);
    }
    return reinterpret_cast<F>(address);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::printf("usage: unload_probe LIBRARY\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("dlopen: %s\n", dlerror());
        return 1;
    }
    auto load = symbol<int32_t (*)(const char *)>(library, "bxsim_load_scenario");
    auto initialize = symbol<int32_t (*)()>(library, "ABSInitialize");
    auto enumerate =
        symbol<int32_t (*)(const char *, AbsDeviceList **)>(library, "ABSEnumerateDevices");
    if (load == nullptr || initialize == nullptr || enumerate == nullptr) {
        return 1;
    }
    AbsDeviceList *list = nullptr;
    if (load("reader usb:now\nreader usb:later plug 1h\n") != 0 || initialize() != 0 ||
        enumerate("usb", &list) != 0 || list->count != 1) {
        std::printf("scenario did not start\n");
        return 1;
    }
    if (dlclose(library) != 0) {
        std::printf("dlclose: %s\n", dlerror());
        return 1;
    }
    std::printf("unloaded\n");
    return 0;
}
