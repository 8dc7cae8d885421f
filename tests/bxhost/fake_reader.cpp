// A stand-in reader library for bxhost's tests with the stand-in plug-in: the eight reader calls,
// an enumeration of two fixed devices (one using its whole item, without a NUL), and nothing
// else. Built a second time with BXTEST_PARTIAL_READER, lacking ABSCancelOperation and ABSFree,
// and a third with BXTEST_ONE_DEVICE, listing only the first device (bxhost check's stand-in
// plug-in reports one reader).
#include <cstdlib>
#include <cstring>

#include "reader/bsapi.h"

extern "C" {

ABS_API int32_t ABSInitialize(void) {
    return ABS_STATUS_OK;
}
ABS_API int32_t ABSTerminate(void) {
    return ABS_STATUS_OK;
}
ABS_API int32_t ABSEnumerateDevices(const char *, AbsDeviceList **list) {
#if defined(BXTEST_ONE_DEVICE)
    constexpr uint32_t kDevices = 1;
#else
    constexpr uint32_t kDevices = 2;
#endif
    auto *made = static_cast<AbsDeviceList *>(std::calloc(1, absDeviceListSize(2)));
    if (made == nullptr) {
        return 1;
    }
    made->count = kDevices;
    char *first = const_cast<char *>(absDeviceListItem(made, 0));
    std::strcpy(first, "usb:fake-1");
    char *second = const_cast<char *>(absDeviceListItem(made, 1));
    std::memset(second, 'x', ABS_DEVICE_ITEM_SIZE);
    *list = made;
    return ABS_STATUS_OK;
}
ABS_API int32_t ABSOpen(const char *, uint32_t *) {
    return 1;
}
ABS_API int32_t ABSGrab(uint32_t, AbsOperation *, uint32_t, AbsImage **, uint32_t) {
    return 1;
}
ABS_API int32_t ABSClose(uint32_t) {
    return ABS_STATUS_OK;
}
#if !defined(BXTEST_PARTIAL_READER)
ABS_API int32_t ABSCancelOperation(uint32_t, uint32_t) {
    return ABS_STATUS_OK;
}
ABS_API int32_t ABSFree(void *memory) {
    std::free(memory);
    return ABS_STATUS_OK;
}
#endif
}
