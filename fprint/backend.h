// The libfprint side of the reader library: one backend thread runs a private GLib main context
// (its thread-default) that owns every FpDevice; the ABS calls post requests to it and wait, with
// a bound, for the answer.
#pragma once

#include <fprint.h>
#include <glib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reader/bsapi.h"
#include "threads/mutex.h"

namespace bxfprint {

// Statuses of the ABS calls; every non-zero value is a failure.
enum Status : int32_t {
    kOk = 0,
    kFailed = -1,
    kInvalidArgument = -2,
    kNotInitialized = -3,
    kNoSuchDevice = -4,
    kBusy = -5,
    kCancelled = -6,
    kRemoved = -7,
    kTooHot = -8,
    kBadImage = -9,
    kTimedOut = -10,
    kNoMemory = -11,
};

// Progress messages passed to the grab's callback. Only "finger on" lies in 0x3xxxxxxx, the range
// a caller reads as "the finger touched the sensor".
inline constexpr uint32_t kMessagePlaceFinger = 0x10000001u;
inline constexpr uint32_t kMessageFingerRemoved = 0x10000002u;
inline constexpr uint32_t kMessageRetry = 0x10000003u;
inline constexpr uint32_t kMessageFingerOn = 0x30000001u;

// Image sizes libfprint can process: smaller ones crash its minutiae detection.
inline constexpr uint32_t kMinImageSide = 16;
inline constexpr uint32_t kMaxImageSide = 5000;

// How long any wait on libfprint may last (a device call, a cancel taking effect, the owner of
// GLib's default main context) before the device counts as not answering: BXFPRINT_DEVICE_BOUND_MS,
// 15 s by default. Read once, by the first ABSInitialize.
uint32_t deviceBoundMs();

// Memory handed to callers (device lists, images); ABSFree releases only what these made.
void *allocateRecord(size_t bytes);
bool releaseRecord(void *memory);

// Routes libfprint's GLib log domains to a handler that is silent unless BXFPRINT_DEBUG is set.
void debugLog(const char *format, ...) G_GNUC_PRINTF(1, 2);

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
    bool complete(int32_t result, uint32_t connectionHandle = 0);
    // The outcome, or kTimedOut once `boundMs` has passed (the caller then gives up).
    int32_t wait(uint32_t boundMs);

    const Kind kind;
    std::string device;                // kOpen
    uint32_t connection = 0;           // kClose, kCapture, kCancel
    std::shared_ptr<Grab> grab;        // kCapture, kCancel
    std::vector<std::string> devices;  // kEnumerate: written by the backend before complete()
    FpDevice *fpDevice = nullptr;      // kAdded, kRemoved: a reference, dropped by the destructor

    bx::Mutex mutex;  // guards the outcome; the caller waits on changed
    bx::CondVar changed;
    bool done BX_GUARDED_BY(mutex) = false;
    bool abandoned BX_GUARDED_BY(mutex) = false;
    int32_t status BX_GUARDED_BY(mutex) = kFailed;
    uint32_t handle BX_GUARDED_BY(mutex) = 0;
};

class Backend {
  public:
    Backend();
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    // kTimedOut: libfprint did not let go of this object, which must then be leaked.
    int32_t start();
    // Cancels every grab, closes every device, drops the context and joins the thread. False when
    // libfprint did not let go within the bound: the object must then be leaked, not deleted.
    // Needs no memory, so it works when none is left.
    bool stop();

    int32_t enumerate(std::vector<std::string> &devices);
    int32_t open(const char *device, uint32_t *connection);
    int32_t close(uint32_t connection);
    int32_t grab(uint32_t connection, AbsOperation *operation, AbsImage **image);
    int32_t cancel(uint32_t connection, uint32_t operationNumber);

    // A call from a callback this library dispatches would wait for itself.
    static bool onBackendThread();

  private:
    // Caller-side view of an open connection.
    struct Link {
        std::shared_ptr<Grab> grab;
        // The cancel of that grab, made with it and spliced into the queue when it comes: a
        // cancel needs no memory, so a grab can always be stopped.
        std::list<std::shared_ptr<Request>> cancel;
        std::set<uint32_t> earlyCancels;  // cancels that came before their grab
    };
    // Backend-thread view of an open connection.
    struct Connection {
        FpDevice *device = nullptr;
        gulong statusHandler = 0;
        FpFingerStatusFlags lastStatus = FP_FINGER_STATUS_NONE;
        bool inFlight = false;          // a libfprint call on this device has not called back yet
        std::shared_ptr<Grab> capture;  // the grab being served, if any
        GCancellable *cancellable = nullptr;  // of the fp_device_capture in flight, if any
        bool activated =
            false;  // that capture's device has asked for a finger: it may be cancelled
        bool cancelWanted = false;            // the grab was cancelled; libfprint is told once
        std::shared_ptr<Request> closeAfter;  // a close waiting for the capture to end
    };
    struct Attached {
        FpDevice *device;
        std::string name;
        bool broken;  // a capture failed while it activated: never used again in this context
    };

    bool post(const std::shared_ptr<Request> &request) BX_EXCLUDES(mutex_);
    void enqueue(const std::shared_ptr<Request> &request) BX_REQUIRES(mutex_);
    void wake() BX_REQUIRES(mutex_);
    int32_t startContext();
    void run();
    static gboolean onIdle(gpointer self);
    static gboolean onPump(gpointer self);
    void drain();
    void handle(const std::shared_ptr<Request> &request);
    void refuse(const std::shared_ptr<Request> &request);

    int32_t createContext();
    void dropContext();
    void listDevices(const std::shared_ptr<Request> &request);
    void openDevice(const std::shared_ptr<Request> &request);
    void closeDevice(const std::shared_ptr<Request> &request);
    void beginClose(uint32_t handle, const std::shared_ptr<Request> &request);
    void startCapture(uint32_t handle, const std::shared_ptr<Grab> &grab);
    void advanceCapture(uint32_t handle);
    void captured(uint32_t handle, FpImage *image, GError *error);
    void finishCapture(uint32_t handle, int32_t status, AbsImage *image);
    void cancelCapture(Connection &connection);
    bool isBroken(FpDevice *device) const;
    void markBroken(FpDevice *device);
    void fingerStatusChanged(uint32_t handle);
    void shutdown(const std::shared_ptr<Request> &request);
    void deviceAdded(FpDevice *device);
    void deviceRemoved(FpDevice *device);
    std::string deviceName(FpDevice *device);
    void settle(const timespec &deadline);
    void pumpDefaultContext();

    static void onOpened(GObject *source, GAsyncResult *result, gpointer data);
    static void onClosed(GObject *source, GAsyncResult *result, gpointer data);
    static void onCaptured(GObject *source, GAsyncResult *result, gpointer data);
    void forwardDevice(Request::Kind kind, FpDevice *device);

    const uint32_t bound_;                     // deviceBoundMs() at construction
    GMainContext *const context_;              // private; thread-default on the backend thread
    GMainContext *const global_;               // GLib's default main context, shared with the host
    const std::shared_ptr<Request> shutdown_;  // stop()'s request, made before it is needed

    bx::Mutex mutex_;      // guards the queue and the links; never held across a wait or a callback
    bx::CondVar started_;  // with mutex_: the backend thread runs its loop
    // A list, so that a request made beforehand joins it without allocating (see Link).
    std::list<std::shared_ptr<Request>> queue_ BX_GUARDED_BY(mutex_);
    bool accepting_ BX_GUARDED_BY(mutex_) = true;
    bool shutdownPosted_ BX_GUARDED_BY(mutex_) = false;  // shutdown_ waits for the backend
    bool idleScheduled_ BX_GUARDED_BY(mutex_) = false;
    bool threadReady_ BX_GUARDED_BY(mutex_) = false;
    std::map<uint32_t, Link> links_ BX_GUARDED_BY(mutex_);

    // The FpContext: made and dropped by a thread that owns the default main context (start() and
    // stop() hand that over); its signals come wherever that context is dispatched and are
    // forwarded to the backend thread.
    FpContext *fp_ = nullptr;
    gulong addedHandler_ = 0;
    gulong removedHandler_ = 0;

    GSource *pump_ = nullptr;    // set by start() before any request can shut the backend down
    GSource *bridge_ = nullptr;  // in the default context; attached by start(), gone in stop()

    // Touched only on the backend thread.
    GMainLoop *loop_ = nullptr;
    std::vector<Attached> attached_;
    std::map<uint32_t, Connection> connections_;
    uint32_t nextHandle_ = 1;
    uint32_t nextSerial_ = 1;
    int pendingCalls_ = 0;  // libfprint calls whose callback has not come yet
    bool shuttingDown_ = false;

    std::thread thread_;  // the backend thread; started by start(), joined (or let go) by stop()
};

}  // namespace bxfprint
