// The capture plug-in's contract with its host: the abstract driver class in slot order, the
// callback types, and the event and result codes that cross the library boundary.
#pragma once

#include <cstdint>

extern "C" {
// Callbacks have no user-data argument: the host tells readers apart by the sensor id. Every
// pointer handed to a callback is valid only for the duration of the call. Null means "not wanted".
typedef void (*PlugCallback)(const char *sensorId, int32_t event);
typedef void (*StatusCallback)(const char *sensorId, int32_t event);
typedef void (*ImageCallback)(const char *sensorId, int32_t width, int32_t height,
                              const unsigned char *pixels, int32_t horizontalResolution,
                              int32_t verticalResolution);
}

// Event codes, the second argument of PlugCallback and StatusCallback.
enum : int32_t {
    SENSOR_EVENT_FINGER_UP = 10,    // StatusCallback, after each image
    SENSOR_EVENT_FINGER_DOWN = 11,  // StatusCallback, before each image
    SENSOR_EVENT_UNPLUGGED = 20,    // PlugCallback, a reader is gone (not sent by finalize)
    SENSOR_EVENT_PLUGGED = 21,      // PlugCallback, a reader is newly attached
};

// Result codes of every operation: 0 is success, every failure negative. No others exist.
enum : int32_t {
    CAP_OK = 0,
    CAP_ERROR_SENSOR_NOT_FOUND = -4,     // no attached reader has this id
    CAP_ERROR_NOT_SUPPORTED = -6,        // the operation is not supported for this reader
    CAP_ERROR_ALREADY_INITIALIZED = -7,  // initialize on a running driver
    CAP_ERROR_START_FAILED = -8,         // reader library or a worker thread cannot be started
    CAP_ERROR_NOT_INITIALIZED = -9,      // finalize on a driver that is not running
    CAP_ERROR_OWN_THREAD = -10,          // the call would wait for the calling thread itself
    CAP_ERROR_ALREADY_CAPTURING = -11,   // startCapture on a capturing reader
    CAP_ERROR_NOT_CAPTURING = -12,       // stopCapture on a reader that is not capturing
    CAP_ERROR_OPEN_FAILED = -13,         // the reader cannot be opened
};

// A capture driver as the host sees it. The host calls it through its virtual table by position,
// so the order of the declarations below is the binary contract and never changes. "Slot" below
// counts declarations; with the Itanium C++ ABI the destructor takes two raw vtable entries
// (complete, deleting), so raw entry = slot + 1 for every slot after it: startCapture is raw
// entry 2, stopCapture 3, initialize 4, finalize 5, getName 6, optionalOperation1..16 7..22. No operation
// throws. Per-sensor operations take a NUL-terminated sensor id received through PlugCallback.
class BxCaptureBase {
  public:
    virtual ~BxCaptureBase() = default;  // slot 0

    // Slot 1. Opens the reader and starts delivering images through `image`, each between
    // events 11 and 10 through `status`, on the reader's own capture thread. `extra` is stored
    // and never used. Any thread, including the driver's callbacks.
    virtual int32_t startCapture(const char *id, StatusCallback status, ImageCallback image,
                                 void *extra) = 0;
    // Slot 2. Stops the reader's capture; after it returns no further callback for the reader
    // comes. Refused with -10 on that reader's own capture thread.
    virtual int32_t stopCapture(const char *id) = 0;
    // Slot 3. Starts the reader library and the hot-plug monitor, which reports readers through
    // `plug` (events 21 and 20) on its own thread, possibly before initialize returns.
    virtual int32_t initialize(PlugCallback plug) = 0;
    // Slot 4. Stops the monitor and every capture and shuts the reader library down; sends no
    // event 20. Refused with -10 on any of the driver's own threads.
    virtual int32_t finalize() = 0;
    // Slot 5. The driver's name, also the prefix of its sensor ids; valid as long as the driver.
    virtual const char *getName() = 0;
    // Slots 6 to 21: per-sensor operations a driver may leave unsupported (-6).
    virtual int32_t optionalOperation1(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation2(const char *id) = 0;
    virtual int32_t optionalOperation3(const char *id, int32_t value) = 0;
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
    virtual int32_t optionalOperation14(const char *id, int32_t value) = 0;
    virtual int32_t optionalOperation15(const char *id, int32_t value1, int32_t value2) = 0;
    virtual int32_t optionalOperation16(const char *id, int32_t value1, int32_t value2) = 0;
};

// The exported entry: the address of the plug-in table, a null-terminated array of drivers.
// Always the same address; entry 0 is null if the driver could not be created at load.
extern "C" BxCaptureBase **getCapPlugins(void);
