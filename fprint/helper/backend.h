// Runs in the helper process.
// libfprint driven by one backend thread, which runs a private GLib main context (its
// thread-default) that owns every FpDevice; the helper's serving threads post requests to it and
// wait, with a bound, for the reply.
#pragma once

#include <fprint.h>
#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fprint/helper/requests.h"
#include "fprint/wire/status.h"
#include "reader/bsapi.h"
#include "threads/mutex.h"

namespace bxfprint {

// How long any wait on libfprint may last (a device call, a cancel taking effect, the owner of
// GLib's default main context) before the device counts as not answering: the device bound of
// wire/bounds.h, read once, at the helper's first use of it.
uint32_t deviceBoundMs();

// A grab asked of the backend: its number (what a cancel names), how long it may wait for a
// finger (ms, 0: no limit), and where its progress messages go (kMessage... of reader/bsapi.h),
// called on the grabbing thread with no lock of the backend held: it may cancel this very grab.
// With a `writer`, the messages and an end without an image go to it instead, as the backend
// makes them (see GrabWriter); grab()'s reply then has an image only when the writer had none.
struct GrabRequest {
    uint32_t number = 0;
    uint32_t timeoutMs = 0;
    std::function<void(uint32_t message)> onMessage;
    GrabWriter writer;
};

// A grab's reply: its status and, when that is kOk, its image (a record of wire/records.h, the
// caller's to release).
struct GrabReply {
    int32_t status = kFailed;
    AbsImage *image = nullptr;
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

    // The readers that give images; `imageless`, when given, gets the names of the devices
    // libfprint knows that give none (match-on-chip ones), which the list leaves out.
    int32_t enumerate(std::vector<std::string> &devices,
                      std::vector<std::string> *imageless = nullptr);
    int32_t open(const char *device, uint32_t *handle);
    int32_t close(uint32_t handle);
    GrabReply grab(uint32_t handle, const GrabRequest &request);
    int32_t cancel(uint32_t handle, uint32_t operationNumber);

    // Calls `onReadable` on the backend thread, in its own main context, whenever `fd` can be
    // read (or has ended), until it returns false; so what `fd` brings reaches libfprint's thread
    // with no other thread in between. False when the watch could not be made.
    bool watch(int fd, std::function<bool()> onReadable);

    // A device failed in a way libfprint cannot recover from in this process (see Attached):
    // the process should end so that a new one serves the reader again.
    bool needsRestart() const { return broken_.load(); }

  private:
    // The calling threads' side of an open device (by its handle).
    struct Calls {
        std::shared_ptr<Grab> grab;
        // The cancel of that grab, made with it and spliced into the queue when it comes: a
        // cancel needs no memory, so a grab can always be stopped.
        std::list<std::shared_ptr<Request>> cancel;
        std::set<uint32_t> earlyCancels;  // cancels that came before their grab
    };
    // The backend thread's side of an open device (by its handle).
    struct OpenDevice {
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
    void cancelCapture(OpenDevice &opened);
    bool isBroken(FpDevice *device) const;
    void markBroken(FpDevice *device);
    void fingerStatusChanged(uint32_t handle);
    void shutdown(const std::shared_ptr<Request> &request);
    void deviceAdded(FpDevice *device);
    void deviceRemoved(FpDevice *device);
    std::string deviceName(FpDevice *device);
    void settle(const timespec &deadline);
    void pumpDefaultContext();
    // Looks after the default context every `periodMs` from now on (backend thread only).
    void repump(guint periodMs);

    static void onOpened(GObject *source, GAsyncResult *result, gpointer data);
    static void onClosed(GObject *source, GAsyncResult *result, gpointer data);
    static void onCaptured(GObject *source, GAsyncResult *result, gpointer data);
    void forwardDevice(Request::Kind kind, FpDevice *device);

    const uint32_t bound_;         // deviceBoundMs() at construction
    GMainContext *const context_;  // private; thread-default on the backend thread
    GMainContext *const global_;   // GLib's default main context: libfprint's and GUsb's
    const std::shared_ptr<Request> shutdown_;  // stop()'s request, made before it is needed

    bx::Mutex mutex_;      // guards the queue and the links; never held across a wait or a callback
    bx::CondVar started_;  // with mutex_: the backend thread runs its loop
    // A list, so that a request made beforehand joins it without allocating (see Calls).
    std::list<std::shared_ptr<Request>> queue_ BX_GUARDED_BY(mutex_);
    bool accepting_ BX_GUARDED_BY(mutex_) = true;
    bool shutdownPosted_ BX_GUARDED_BY(mutex_) = false;  // shutdown_ waits for the backend
    bool idleScheduled_ BX_GUARDED_BY(mutex_) = false;
    bool threadReady_ BX_GUARDED_BY(mutex_) = false;
    std::map<uint32_t, Calls> calls_ BX_GUARDED_BY(mutex_);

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
    std::map<uint32_t, OpenDevice> devices_;
    uint32_t nextHandle_ = 1;
    uint32_t nextSerial_ = 1;
    int pendingCalls_ = 0;  // libfprint calls whose callback has not come yet
    bool shuttingDown_ = false;

    std::atomic<bool> broken_{false};  // set by markBroken() on the backend thread; read by any
    std::thread thread_;  // the backend thread; started by start(), joined (or let go) by stop()
};

}  // namespace bxfprint
