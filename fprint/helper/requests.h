// Runs in the helper process.
// What passes between the calling threads and the backend thread: a grab in flight and a request.
#pragma once

#include <fprint.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <functional>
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

// Where a grab's messages and its end go when they are written as they come (the helper's
// socket): called under the grab's mutex, so nothing follows the end, on the thread that makes
// them (the backend thread; the grabbing thread when it gives up on a capture libfprint never
// ends). They only write: never a call of the backend's. An end with an image is not theirs: the
// grab's reply carries it, and its taker writes it.
struct GrabWriter {
    std::function<void(uint32_t message)> message;
    std::function<void(int32_t status, AbsImage *image)> end;
};

// One ABSGrab in flight: shared by the grabbing thread (which waits, and calls the progress
// callback unless a writer takes the messages) and the backend thread (which captures and queues
// messages, or writes them).
struct Grab {
    Grab(uint32_t operationNumber, GrabWriter replies)
        : number(operationNumber), writer(std::move(replies)) {}
    ~Grab();
    Grab(const Grab &) = delete;
    Grab &operator=(const Grab &) = delete;

    void post(uint32_t message);
    // The grab's end, once: later ones are dropped (their image released).
    void finish(int32_t result, AbsImage *picture);
    // The grab's own time-out asks for its cancel: that cancel ends it as timed out.
    void markTimedOut();
    bool finished();
    // Marks the grab as cancelled; from then on its wait is bounded. False if it was already.
    bool markCancelled();
    bool cancelled();

    const uint32_t number;
    const GrabWriter writer;  // empty: the grabbing thread takes the messages and the outcome

    bx::Mutex mutex;  // guards the fields below and the writer's calls; waited on with changed
    bx::CondVar changed;
    std::deque<uint32_t> messages BX_GUARDED_BY(mutex);
    bool done BX_GUARDED_BY(mutex) = false;
    bool cancelRequested BX_GUARDED_BY(mutex) = false;
    bool timedOut BX_GUARDED_BY(mutex) = false;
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
