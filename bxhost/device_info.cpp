// Direct questions to the loaded libraries: the reader library's devices, and file facts read
// from the dynamic loader's link map.
#include "bxhost/device_info.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "reader/bsapi.h"

namespace bxhost {

DeviceList askReaderLibrary(void *readerHandle) {
    auto initialize =
        reinterpret_cast<decltype(&ABSInitialize)>(dlsym(readerHandle, "ABSInitialize"));
    auto terminate = reinterpret_cast<decltype(&ABSTerminate)>(dlsym(readerHandle, "ABSTerminate"));
    auto enumerate = reinterpret_cast<decltype(&ABSEnumerateDevices)>(
        dlsym(readerHandle, "ABSEnumerateDevices"));
    auto release = reinterpret_cast<decltype(&ABSFree)>(dlsym(readerHandle, "ABSFree"));
    if (initialize == nullptr || terminate == nullptr || enumerate == nullptr ||
        release == nullptr) {
        return Failure{"the reader library lacks its calls"};
    }
    if (int32_t status = initialize(); status != ABS_STATUS_OK) {
        return Failure{"ABSInitialize returned " + std::to_string(status)};
    }
    AbsDeviceList *list = nullptr;
    std::vector<std::string> devices;
    const int32_t status = enumerate("usb", &list);
    if (status == ABS_STATUS_OK && list != nullptr) {
        for (uint32_t i = 0; i < list->count; ++i) {
            // An item may use all its bytes for the string, without a NUL.
            const char *item = absDeviceListItem(list, i);
            devices.emplace_back(item, strnlen(item, ABS_DEVICE_ITEM_SIZE));
        }
        release(list);
    }
    terminate();
    if (status != ABS_STATUS_OK) {
        return Failure{"ABSEnumerateDevices returned " + std::to_string(status)};
    }
    return devices;
}

LibraryFile describeLibrary(void *handle) {
    LibraryFile file;
    struct link_map *map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return file;
    }
    file.path = map->l_name != nullptr ? map->l_name : "";
    if (char *resolved = realpath(file.path.c_str(), nullptr)) {
        file.path = resolved;
        std::free(resolved);
    }
    const ElfW(Dyn) *dynamic = map->l_ld;
    const char *strings = nullptr;
    size_t soname = SIZE_MAX;
    for (const ElfW(Dyn) *entry = dynamic; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_STRTAB) {
            // glibc relocates this entry in place on most architectures; not on the few whose
            // dynamic section is read-only, where it is still relative to the load address.
            ElfW(Addr) address = entry->d_un.d_ptr;
            strings = reinterpret_cast<const char *>(address < map->l_addr ? address + map->l_addr
                                                                           : address);
        } else if (entry->d_tag == DT_SONAME) {
            soname = entry->d_un.d_val;
        }
    }
    if (strings != nullptr && soname != SIZE_MAX) {
        file.soname = strings + soname;
    }
    return file;
}

std::string helperSandbox(void *readerHandle) {
    using Layers = const char *(*)();
    auto layers = readerHandle != nullptr
                      ? reinterpret_cast<Layers>(dlsym(readerHandle, "bxfprintSandboxLayers"))
                      : nullptr;
    const char *text = layers != nullptr ? layers() : nullptr;
    // A line of the library's own making: at most a short one, printable, is shown.
    std::string line = text != nullptr ? std::string(text, strnlen(text, 200)) : "";
    for (char &c : line) {
        c = c >= 0x20 && c < 0x7F ? c : '?';
    }
    return line;
}

}  // namespace bxhost
