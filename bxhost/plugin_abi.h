// A host's own declaration of the capture plug-in's binary interface, written from the slot
// order alone (not from the plug-in's headers): what bxhost and the host-level tests call through.
#pragma once

#include <cstdint>

namespace bxhost {

extern "C" {
typedef void (*PlugCallback)(const char *sensorId, int32_t event);
typedef void (*StatusCallback)(const char *sensorId, int32_t event);
typedef void (*ImageCallback)(const char *sensorId, int32_t width, int32_t height,
                              const unsigned char *pixels, int32_t horizontalResolution,
                              int32_t verticalResolution);
}

// The driver as the host sees it: called only through its virtual table, by position.
class CaptureDriver {
  public:
    virtual ~CaptureDriver() = default;  // slot 0 (two entries under the Itanium ABI)
    virtual int32_t startCapture(const char *id, StatusCallback status, ImageCallback image,
                                 void *extra) = 0;                          // 1
    virtual int32_t stopCapture(const char *id) = 0;                        // 2
    virtual int32_t initialize(PlugCallback plug) = 0;                      // 3
    virtual int32_t finalize() = 0;                                         // 4
    virtual const char *getName() = 0;                                      // 5
    virtual int32_t optionalOperation1(const char *id, int32_t value) = 0;  // 6
    virtual int32_t optionalOperation2(const char *id) = 0;                 // 7
    virtual int32_t optionalOperation3(const char *id, int32_t value) = 0;  // 8
    virtual int32_t optionalOperation4(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation5(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation6(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation7(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation8(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation9(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation10(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation11(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation12(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation13(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation14(const char *id, int32_t value) = 0;                   // 19
    virtual int32_t optionalOperation15(const char *id, int32_t value1, int32_t value2) = 0;  // 20
    virtual int32_t optionalOperation16(const char *id, int32_t value1, int32_t value2) = 0;  // 21
};

// The exported entry: a null-terminated table of drivers.
typedef CaptureDriver **(*GetCapPlugins)();
inline constexpr const char *kGetCapPluginsSymbol = "getCapPlugins";

// Event codes passed to PlugCallback and StatusCallback.
enum Event : int32_t {
    kFingerUp = 10,
    kFingerDown = 11,
    kUnplugged = 20,
    kPlugged = 21,
};

// Result codes returned by the driver's operations.
enum CaptureResult : int32_t {
    kOk = 0,
    kSensorNotFound = -4,
    kNotSupported = -6,
    kAlreadyInitialized = -7,
    kStartFailed = -8,
    kNotInitialized = -9,
    kOwnThread = -10,
    kAlreadyCapturing = -11,
    kNotCapturing = -12,
    kOpenFailed = -13,
};

// The name of a result code as integrators read it in the documentation ("CAP_ERROR_...").
inline const char *resultName(int32_t code) {
    switch (code) {
        case kOk:
            return "CAP_OK";
        case kSensorNotFound:
            return "CAP_ERROR_SENSOR_NOT_FOUND";
        case kNotSupported:
            return "CAP_ERROR_NOT_SUPPORTED";
        case kAlreadyInitialized:
            return "CAP_ERROR_ALREADY_INITIALIZED";
        case kStartFailed:
            return "CAP_ERROR_START_FAILED";
        case kNotInitialized:
            return "CAP_ERROR_NOT_INITIALIZED";
        case kOwnThread:
            return "CAP_ERROR_OWN_THREAD";
        case kAlreadyCapturing:
            return "CAP_ERROR_ALREADY_CAPTURING";
        case kNotCapturing:
            return "CAP_ERROR_NOT_CAPTURING";
        case kOpenFailed:
            return "CAP_ERROR_OPEN_FAILED";
        default:
            return "unknown result code";
    }
}

}  // namespace bxhost
