// Runs in the helper process.
// What passes between the calling threads and the backend thread: a grab in flight and a request.
#pragma once

#include <fprint.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fprint/wire/status.h"
#include "reader/bsapi.h"
#include "threads/mutex.h"

namespace bxfprint {

// Progress messages passed to the grab's callback. Only "finger on" lies in 0x3xxxxxxx, the range
// a caller reads as "the finger touched the sensor".
inline constexpr uint32_t kMessagePlaceFinger = 0x10000001u;
inline constexpr uint32_t kMessageFingerRemoved = 0x10000002u;
inline constexpr uint32_t kMessageRetry = 0x10000003u;
inline constexpr uint32_t kMessageFingerOn = 0x30000001u;

// One ABSGrab in flight: shared by the grabbing thread (which waits and calls the progress
// callback) and the backend thread (which captures and queues messages).
struct Grab {
    explicit Grab(uint32_t operationNumber) : number(operationNumber) {}
    ~Grab();
    Grab(const Grab &) = delete;
    Grab &operator=(const Grab &) = delete;

    void post(uint32_t message);
    void finish(int32_t result, AbsImage *picture);
    // Marks the grab as cancelled; from then on its wait is bounded. False if it was already.
    bool markCancelled();
    bool cancelled();

    const uint32_t number;

    bx::Mutex mutex;  // guards the fields below; the grabbing thread waits on changed
    bx::CondVar changed;
    std::deque<uint32_t> messages BX_GUARDED_BY(mutex);
    bool done BX_GUARDED_BY(mutex) = false;
    bool cancelRequested BX_GUARDED_BY(mutex) = false;
    timespec cancelDeadline BX_GUARDED_BY(mutex){};  // set with cancelRequested
    int32_t status BX_GUARDED_BY(mutex) = kFailed;
    AbsImage *image BX_GUARDED_BY(mutex) = nullptr;
};

// A call waiting for the backend thread.
struct Request {
    enum class Kind { kEnumerate, kOpen, kClose, kCapture, kCancel, kAdded, kRemoved, kShutdown };
    explicit Request(Kind k) : kind(k) {}
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // False when the caller has given up waiting: the outcome then has no taker.
    bool complete(int32_t result, uint32_t openedHandle = 0);
    // The outcome, or kTimedOut once `boundMs` has passed (the caller then gives up).
    int32_t wait(uint32_t boundMs);

    const Kind kind;
    std::string device;                  // kOpen
    uint32_t handle = 0;                 // kClose, kCapture, kCancel
    std::shared_ptr<Grab> grab;          // kCapture, kCancel
    std::vector<std::string> devices;    // kEnumerate: written by the backend before complete()
    std::vector<std::string> imageless;  // kEnumerate: devices left out, giving no images
    FpDevice *fpDevice = nullptr;        // kAdded, kRemoved: a reference, dropped by the destructor

    bx::Mutex mutex;  // guards the outcome; the caller waits on changed
    bx::CondVar changed;
    bool done BX_GUARDED_BY(mutex) = false;
    bool abandoned BX_GUARDED_BY(mutex) = false;
    int32_t status BX_GUARDED_BY(mutex) = kFailed;
    uint32_t opened BX_GUARDED_BY(mutex) = 0;  // kOpen: the handle of the device it opened
};

}  // namespace bxfprint
