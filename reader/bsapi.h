/* The reader library's calls and records, as the driver uses them (libbsapi.so, C linkage, LP64).
 * Shared by the driver and by every reader-library implementation of this project. */
#ifndef VIREREDADUZEZ_READER_BSAPI_H
#define VIREREDADUZEZ_READER_BSAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ABS_API __attribute__((visibility("default")))
#else
#define ABS_API
#endif

/* Every call returns a status; 0 is success, anything else a failure. */
#define ABS_STATUS_OK 0

/* A device list is a 32-bit count followed by `count` items of this many bytes; each item starts
 * with a NUL-terminated device string that may fill the whole item. */
#define ABS_DEVICE_ITEM_SIZE 516u
#define ABS_DEVICE_LIST_HEADER_SIZE 4u

typedef struct AbsDeviceList {
    uint32_t count;
    /* `count` items of ABS_DEVICE_ITEM_SIZE bytes follow; reach them with absDeviceListItem(). */
} AbsDeviceList;

/* Bytes needed for a list of `count` items. */
static inline size_t absDeviceListSize(uint32_t count) {
    return ABS_DEVICE_LIST_HEADER_SIZE + (size_t)count * ABS_DEVICE_ITEM_SIZE;
}

/* The first byte of item `index`; the caller keeps index < list->count. */
static inline const char *absDeviceListItem(const AbsDeviceList *list, uint32_t index) {
    return (const char *)list + ABS_DEVICE_LIST_HEADER_SIZE + (size_t)index * ABS_DEVICE_ITEM_SIZE;
}

struct AbsOperation;

/* Progress callback: called by the library while ABSGrab runs, on the grabbing thread. */
typedef void (*AbsProgressCallback)(const struct AbsOperation *operation, uint32_t message,
                                    void *data);

typedef struct AbsOperation {
    uint32_t number;              /* identifies the grab to ABSCancelOperation */
    void *context;                /* the caller's; passed back untouched */
    AbsProgressCallback callback; /* may be null */
    int32_t timeout;              /* 0: wait for ever */
    uint32_t flags;
} AbsOperation;

/* An image is five 32-bit words followed by width*height 8-bit grey pixels at byte offset 20. */
#define ABS_IMAGE_HEADER_SIZE 20u

typedef struct AbsImage {
    uint32_t width;
    uint32_t height;
    uint32_t reserved;
    uint32_t horizontalResolution;
    uint32_t verticalResolution;
    /* width * height pixel bytes follow; reach them with absImagePixels(). */
} AbsImage;

static inline const unsigned char *absImagePixels(const AbsImage *image) {
    return (const unsigned char *)image + ABS_IMAGE_HEADER_SIZE;
}

/* What the plug-in passes to ABSGrab. */
#define ABS_PURPOSE_ENROLL 3u
#define ABS_GRAB_FLAGS 8u
#define ABS_OPERATION_FLAGS 1u

ABS_API int32_t ABSInitialize(void);
ABS_API int32_t ABSTerminate(void);
ABS_API int32_t ABSEnumerateDevices(const char *mask, AbsDeviceList **list);
ABS_API int32_t ABSOpen(const char *device, uint32_t *connection);
ABS_API int32_t ABSGrab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                        AbsImage **image, uint32_t flags);
ABS_API int32_t ABSCancelOperation(uint32_t connection, uint32_t operationNumber);
ABS_API int32_t ABSClose(uint32_t connection);
ABS_API int32_t ABSFree(void *memory);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(AbsOperation) == 32, "operation record layout");
static_assert(offsetof(AbsOperation, context) == 8, "operation record layout");
static_assert(offsetof(AbsOperation, callback) == 16, "operation record layout");
static_assert(offsetof(AbsOperation, timeout) == 24, "operation record layout");
static_assert(offsetof(AbsOperation, flags) == 28, "operation record layout");
static_assert(sizeof(AbsImage) == ABS_IMAGE_HEADER_SIZE, "image record layout");
static_assert(sizeof(AbsDeviceList) == ABS_DEVICE_LIST_HEADER_SIZE, "device list layout");
#endif

#endif /* VIREREDADUZEZ_READER_BSAPI_H */
