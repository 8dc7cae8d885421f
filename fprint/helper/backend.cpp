// Runs in the helper process.
// The backend thread: every libfprint device call is made and answered here, in a private main
// context; the FpContext, bound by libfprint and GUsb to GLib's default context, is handed to that
// context's owner.
#include "fprint/helper/backend.h"

#include <glib-unix.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "fprint/helper/context_bridge.h"
#include "fprint/helper/image.h"
#include "fprint/helper/log.h"
#include "fprint/helper/tsan_handoff.h"
#include "fprint/wire/bounds.h"
#include "fprint/wire/records.h"

namespace bxfprint {
namespace {

bool isRemoved(FpDevice *device) {
    gboolean removed = FALSE;
    g_object_get(device, "removed", &removed, nullptr);
    return removed != FALSE;
}

// A libfprint call in flight; owned by its callback.
struct DeviceCall {
    // Not owned: the backend has to outlive the call, which is why the shutdown settles the calls
    // in flight before it completes.
    Backend *backend;
    // The connection the call belongs to; 0 for an open, whose handle is given out in the callback
    // once libfprint has succeeded.
    uint32_t handle;
    // The caller's request to answer; null for a capture, which answers through its Grab, and for
    // a close that nobody waits for.
    std::shared_ptr<Request> request;
    FpDevice *device;  // an open: a reference held until the callback
};

// Routes a device's finger-status notifications to its open device.
struct StatusRoute {
    // Together with the handle this lets the signal find its connection by lookup, so a
    // notification for a connection already erased is simply dropped.
    Backend *backend;
    uint32_t handle;
};

// How often the backend looks after GLib's default main context while nobody else runs it: GUsb
// reports plugged and unplugged readers there. A quarter second is far inside the plug-in's
// monitor period. While a reader is open here (a reader's own helper), only that reader's unplug
// is news to this process, and the listing helper sees it too: once a second ends its grab soon
// enough, and keeps the idle helper of an open reader below 0.01 % of a core.
constexpr guint kPumpPeriodMs = 250;
constexpr guint kOpenPumpPeriodMs = 1000;

}  // namespace

uint32_t deviceBoundMs() {
    static const uint32_t bound = boundsFromEnvironment().device;
    return bound;
}

// Creates no thread and touches no device; start() does both. The private context is owned here,
// the default one is borrowed from GLib.
Backend::Backend()
    : bound_(deviceBoundMs()),
      context_(g_main_context_new()),
      global_(g_main_context_default()),
      shutdown_(std::make_shared<Request>(Request::Kind::kShutdown)) {}

// The thread must be gone by now: destroying a std::thread that is still joinable ends the
// process. The pump was detached from its context by the shutdown, so only this object's own
// reference is left to drop.
Backend::~Backend() {
    if (pump_ != nullptr) {
        g_source_unref(pump_);
    }
    g_main_context_unref(context_);
}

// Starts the thread first and libfprint's context second, as the devices found by the enumeration
// are posted as requests to the thread's queue. A failure after the thread runs goes through
// stop(), whose false result turns the status into kTimedOut.
int32_t Backend::start() {
    installLogHandlers();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        // No thread exists yet, so stop() has nothing to end; the log handlers are the one thing
        // to undo.
        removeLogHandlers();
        throw;
    }
    {
        bx::MutexLock lock(mutex_);
        // Waits in a loop, as a condition variable may wake without cause. Once the flag is set,
        // the main loop exists and the private context is the thread's default.
        while (!threadReady_) {
            started_.wait(mutex_);
        }
    }
    // From here on the thread runs: a failure must stop it, never unwind past it.
    try {
        return startContext();
    } catch (const std::bad_alloc &) {
        debugLog("out of memory while starting");
        return stop() ? kNoMemory : kTimedOut;
    } catch (...) {
        debugLog("failed while starting");
        return stop() ? kFailed : kTimedOut;
    }
}

// Runs on the thread that called start(). The enumeration itself is handed to the owner of the
// default context; the sources that tie the two contexts together are attached only after it
// succeeded.
int32_t Backend::startContext() {
    // Shared: an enumeration that overruns the bound still writes its outcome somewhere.
    auto outcome = std::make_shared<int32_t>(kFailed);
    int32_t status = kOk;
    switch (runOnDefaultContext([this, outcome] { *outcome = createContext(); }, bound_)) {
        case Handed::kRan:
            status = *outcome;
            break;
        case Handed::kNotRun:
            debugLog("the default main context's owner did not run the enumeration");
            status = kTimedOut;
            break;
        case Handed::kStuck:
            // The enumeration still runs somewhere with this object: it must stay.
            debugLog("libfprint's enumeration did not end within the bound");
            bx::MutexLock lock(mutex_);
            accepting_ = false;
            return kTimedOut;
    }
    if (status != kOk) {
        return stop() ? status : kTimedOut;
    }
    // The bridge sits in the default context and the pump in the private one, so each context has
    // a source that looks after the other.
    bridge_ = newBridge(context_);
    g_source_attach(bridge_, global_);
    pump_ = g_timeout_source_new(kPumpPeriodMs);
    g_source_set_callback(pump_, &Backend::onPump, this, nullptr);
    g_source_attach(pump_, context_);
    return kOk;
}

void Backend::repump(guint periodMs) {
    if (pump_ == nullptr || g_source_is_destroyed(pump_)) {
        return;  // shut down: nothing is looked after any more
    }
    GSource *next = g_timeout_source_new(periodMs);
    g_source_set_callback(next, &Backend::onPump, this, nullptr);
    g_source_attach(next, context_);
    g_source_destroy(pump_);
    g_source_unref(pump_);
    pump_ = next;
}

bool Backend::stop() {
    {
        bx::MutexLock lock(mutex_);
        // Every grab's wait is bounded from now on, whatever libfprint does.
        for (auto &[handle, calls] : calls_) {
            if (calls.grab != nullptr) {
                calls.grab->markCancelled();
            }
        }
    }
    bool whole = true;
    bool posted = false;
    {
        // Made with the backend: a shutdown never needs memory it may not get.
        bx::MutexLock lock(mutex_);
        if (accepting_) {
            shutdownPosted_ = true;
            wake();
            posted = true;
        }
    }
    // Cancels settle within one bound and closes within another.
    if (posted && shutdown_->wait(3 * bound_) == kTimedOut) {
        debugLog("the backend did not shut down within the bound; it is left running");
        whole = false;
    }
    if (thread_.joinable()) {
        if (whole) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    if (bridge_ != nullptr) {
        g_source_destroy(bridge_);
        g_source_unref(bridge_);
        bridge_ = nullptr;
    }
    if (fp_ != nullptr) {
        // Nothing may reach this object through the context's signals any more.
        g_signal_handler_disconnect(fp_, addedHandler_);
        g_signal_handler_disconnect(fp_, removedHandler_);
        Handed dropped = Handed::kNotRun;
        try {
            dropped = runOnDefaultContext([this] { dropContext(); }, bound_);
        } catch (...) {
            debugLog("out of memory while handing over the context");
        }
        if (dropped != Handed::kRan) {
            debugLog("the default main context's owner did not drop the context; it is leaked");
        }
        fp_ = nullptr;
    }
    removeLogHandlers();
    return whole;
}

// The body of the backend thread. Pushing the private context as the thread's default before any
// device call makes the asynchronous calls started here report back through it, and so on this
// thread's loop.
void Backend::run() {
    isBackendThread = true;
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    {
        bx::MutexLock lock(mutex_);
        // Set last, after the loop is made: start() goes on as soon as it sees this.
        threadReady_ = true;
        started_.notifyAll();
    }
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_pop_thread_default(context_);
}

// Hands a request to the backend thread. False means that the backend no longer accepts any, and
// the request then stays unanswered, so the caller must not wait on it.
bool Backend::post(const std::shared_ptr<Request> &request) {
    bx::MutexLock lock(mutex_);
    if (!accepting_) {
        return false;
    }
    enqueue(request);
    return true;
}

// Requires mutex_ to be held and accepting_ to have been checked, as post() and grab() do. The
// push comes before the wake, so a failed allocation leaves nothing scheduled.
void Backend::enqueue(const std::shared_ptr<Request> &request) {
    queue_.push_back(request);
    wake();
}

// Requires mutex_ to be held, as idleScheduled_ is shared with drain(). The flag stays set until
// drain() finds the queue empty under the same lock, so a request added meanwhile is either seen
// by that drain or schedules a new source.
void Backend::wake() {
    if (!idleScheduled_) {
        // One idle source drains the whole queue; attaching it wakes the backend thread.
        idleScheduled_ = true;
        BXFPRINT_HANDOFF_RELEASE(this);
        GSource *source = g_idle_source_new();
        // An idle source has a low priority by default; requests would then wait behind the device
        // events of this context.
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &Backend::onIdle, this, nullptr);
        g_source_attach(source, context_);
        // The context keeps its own reference while the source is attached.
        g_source_unref(source);
    }
}

gboolean Backend::onIdle(gpointer self) {
    BXFPRINT_HANDOFF_ACQUIRE(self);
    auto *backend = static_cast<Backend *>(self);
    if (!callbackBarrier("request", [backend] { backend->drain(); })) {
        // drain() is resumable: the requests it did not reach are still queued.
        bx::MutexLock lock(backend->mutex_);
        // With requests left, the source stays attached and drains again, so idleScheduled_
        // rightly stays set. With none left, the flag must be cleared or the next wake() would
        // attach nothing.
        if (!backend->queue_.empty()) {
            return G_SOURCE_CONTINUE;
        }
        backend->idleScheduled_ = false;
    }
    // After a drain that returned normally nothing of the backend is touched: it either cleared
    // the flag itself or ran the shutdown, after which the object may be gone.
    return G_SOURCE_REMOVE;
}

gboolean Backend::onPump(gpointer self) {
    callbackBarrier("default context",
                    [self] { static_cast<Backend *>(self)->pumpDefaultContext(); });
    return G_SOURCE_CONTINUE;
}

// Gives the default context some turns from the backend thread, so that plug and unplug events are
// seen when the host runs no loop. Must be called without mutex_: a device signal dispatched here
// leads through forwardDevice() to post(), which takes it.
void Backend::pumpDefaultContext() {
    // Only while no other thread owns it: a loop that runs it elsewhere keeps it.
    if (!g_main_context_acquire(global_)) {
        return;
    }
    pumping = true;
    // Does not block, and ends at the first iteration that finds nothing ready. The limit of 64
    // brings the thread back to its own requests even when the default context always has
    // something to do.
    for (int i = 0; i < 64 && g_main_context_iteration(global_, FALSE); ++i) {
    }
    pumping = false;
    g_main_context_release(global_);
}

// Takes requests one at a time in the order they came and handles them without the lock, as
// handling starts libfprint calls and may post or take mutex_ itself. A request leaves the queue
// before it is handled, so one that throws is not run again.
void Backend::drain() {
    for (;;) {
        std::shared_ptr<Request> request;
        {
            bx::MutexLock lock(mutex_);
            if (shutdownPosted_ && !shuttingDown_) {
                // Ahead of what is still queued: the shutdown refuses all of that.
                request = shutdown_;
            } else if (queue_.empty()) {
                // Cleared under the lock that found the queue empty; a request pushed right after
                // this sees false and attaches a new source.
                idleScheduled_ = false;
                return;
            } else {
                request = queue_.front();
                queue_.pop_front();
            }
        }
        if (request->kind == Request::Kind::kShutdown && !shuttingDown_) {
            // Once the shutdown is complete the caller may delete this object: touch nothing.
            shutdown(request);
            return;
        }
        try {
            handle(request);
        } catch (const std::bad_alloc &) {
            // The waiting caller must get an answer even without memory; a capture is answered
            // through its Grab, the other kinds through the request.
            if (request->kind == Request::Kind::kCapture) {
                request->grab->finish(kNoMemory, nullptr);
            } else {
                request->complete(kNoMemory);
            }
        }
    }
}

void Backend::handle(const std::shared_ptr<Request> &request) {
    if (shuttingDown_ && request->kind != Request::Kind::kShutdown) {
        refuse(request);
        return;
    }
    switch (request->kind) {
        case Request::Kind::kEnumerate:
            listDevices(request);
            break;
        case Request::Kind::kOpen:
            openDevice(request);
            break;
        case Request::Kind::kClose:
            closeDevice(request);
            break;
        case Request::Kind::kCapture:
            startCapture(request->handle, request->grab);
            break;
        case Request::Kind::kCancel: {
            auto it = devices_.find(request->handle);
            if (it != devices_.end() && it->second.capture == request->grab) {
                cancelCapture(it->second);
            }
            break;
        }
        case Request::Kind::kAdded:
            deviceAdded(request->fpDevice);
            break;
        case Request::Kind::kRemoved:
            deviceRemoved(request->fpDevice);
            break;
        case Request::Kind::kShutdown:
            request->complete(kOk);
            break;
    }
}

// Answers a request without doing it, in the words its waiter expects: a capture was cancelled, a
// shutdown is already under way and counts as done, and the rest find no backend.
void Backend::refuse(const std::shared_ptr<Request> &request) {
    if (request->kind == Request::Kind::kCapture) {
        request->grab->finish(kCancelled, nullptr);
    } else if (request->kind == Request::Kind::kShutdown) {
        request->complete(kOk);
    } else {
        request->complete(kNotInitialized);
    }
}

// Runs wherever runOnDefaultContext() puts it, not necessarily on the backend thread. The handlers
// are connected before the enumeration, so the devices present now come in as kAdded requests.
// These are queued before start() returns, hence ahead of a caller's first enumerate().
int32_t Backend::createContext() {
    fp_ = fp_context_new();
    if (fp_ == nullptr) {
        return kFailed;
    }
    addedHandler_ = g_signal_connect_swapped(fp_, "device-added",
                                             G_CALLBACK(+[](Backend *self, FpDevice *device) {
                                                 self->forwardDevice(Request::Kind::kAdded, device);
                                             }),
                                             this);
    removedHandler_ = g_signal_connect_swapped(
        fp_, "device-removed", G_CALLBACK(+[](Backend *self, FpDevice *device) {
            self->forwardDevice(Request::Kind::kRemoved, device);
        }),
        this);
    // Probes every driver; iterates the default context until the devices present now are added.
    fp_context_enumerate(fp_);
    return kOk;
}

// Drops the last reference this backend holds, through runOnDefaultContext() because the context
// is bound to the default main context.
void Backend::dropContext() {
    g_object_unref(fp_);
}

void Backend::forwardDevice(Request::Kind kind, FpDevice *device) {
    // Comes on whichever thread dispatches the default context: the backend thread takes over.
    callbackBarrier("device list", [&] {
        auto request = std::make_shared<Request>(kind);
        // The reference keeps the device alive until the backend thread gets to the request, even
        // if libfprint drops it in between.
        request->fpDevice = FP_DEVICE(g_object_ref(device));
        post(request);
    });
}

// Adds a device once, however often it is announced, and takes one reference for the list, which
// deviceRemoved() or the shutdown gives back.
void Backend::deviceAdded(FpDevice *device) {
    for (const Attached &a : attached_) {
        if (a.device == device) {
            return;
        }
    }
    std::string name = deviceName(device);
    // Room is made before the reference is taken: the push below then cannot run out of memory and
    // lose that reference.
    attached_.reserve(attached_.size() + 1);
    attached_.push_back(Attached{FP_DEVICE(g_object_ref(device)), std::move(name), false});
    debugLog("device added: %s (%s)", attached_.back().name.c_str(), fp_device_get_name(device));
}

// Drops the list's reference only. An open connection has its own, so the device stays valid there
// until it is closed. A device not in the list is ignored.
void Backend::deviceRemoved(FpDevice *device) {
    auto it = std::find_if(attached_.begin(), attached_.end(),
                           [device](const Attached &a) { return a.device == device; });
    if (it != attached_.end()) {
        debugLog("device removed: %s", it->name.c_str());
        g_object_unref(it->device);
        attached_.erase(it);
    }
}

// A device that is no longer in the list counts as not broken.
bool Backend::isBroken(FpDevice *device) const {
    for (const Attached &a : attached_) {
        if (a.device == device) {
            return a.broken;
        }
    }
    return false;
}

// Marks the device in the list, where listDevices(), openDevice() and startCapture() look, and
// sets a flag for the backend as a whole. The device's mark goes away only with its entry.
void Backend::markBroken(FpDevice *device) {
    broken_.store(true);
    for (Attached &a : attached_) {
        if (a.device == device) {
            a.broken = true;
        }
    }
}

void Backend::listDevices(const std::shared_ptr<Request> &request) {
    for (const Attached &a : attached_) {
        // Only readers that hand out images: match-on-chip ones (synaptics) cannot capture. A
        // device unplugged while open stays in the context until it is closed.
        if (fp_device_has_feature(a.device, FP_DEVICE_FEATURE_CAPTURE) && !isRemoved(a.device) &&
            !a.broken) {
            request->devices.push_back(a.name);
        } else if (!fp_device_has_feature(a.device, FP_DEVICE_FEATURE_CAPTURE)) {
            request->imageless.push_back(a.name);
        }
    }
    request->complete(kOk);
}

void Backend::openDevice(const std::shared_ptr<Request> &request) {
    auto it = std::find_if(attached_.begin(), attached_.end(),
                           [&](const Attached &a) { return a.name == request->device; });
    if (it == attached_.end() || isRemoved(it->device) || it->broken ||
        !fp_device_has_feature(it->device, FP_DEVICE_FEATURE_CAPTURE)) {
        request->complete(kNoSuchDevice);
        return;
    }
    for (const auto &[handle, opened] : devices_) {
        if (opened.device == it->device) {
            request->complete(kBusy);
            return;
        }
    }
    auto call = std::make_unique<DeviceCall>(
        DeviceCall{this, 0, request, FP_DEVICE(g_object_ref(it->device))});
    ++pendingCalls_;
    fp_device_open(it->device, nullptr, &Backend::onOpened, call.release());
}

void Backend::onOpened(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<DeviceCall> call(static_cast<DeviceCall *>(data));
    Backend *self = call->backend;
    --self->pendingCalls_;
    GError *error = nullptr;
    if (!fp_device_open_finish(FP_DEVICE(source), result, &error)) {
        debugLog("open failed: %s", error != nullptr ? error->message : "?");
        call->request->complete(statusOf(error));
        g_clear_error(&error);
        g_object_unref(call->device);
        return;
    }
    const uint32_t handle = self->nextHandle_++;
    const bool kept = callbackBarrier("open", [&] {
        OpenDevice &opened = self->devices_[handle];
        opened.device = call->device;
        call->device = nullptr;
        opened.lastStatus = fp_device_get_finger_status(opened.device);
        auto route = std::make_unique<StatusRoute>(StatusRoute{self, handle});
        opened.statusHandler = g_signal_connect_data(
            opened.device, "notify::finger-status",
            G_CALLBACK(+[](GObject *, GParamSpec *, gpointer data) {
                auto *r = static_cast<StatusRoute *>(data);
                callbackBarrier("finger status",
                                [r] { r->backend->fingerStatusChanged(r->handle); });
            }),
            route.release(),
            +[](gpointer data, GClosure *) { delete static_cast<StatusRoute *>(data); },
            GConnectFlags(0));
        bx::MutexLock lock(self->mutex_);
        self->calls_[handle];
    });
    if (kept && self->devices_.size() == 1) {
        self->repump(kOpenPumpPeriodMs);
    }
    if (kept && call->request->complete(kOk, handle)) {
        return;
    }
    // Out of memory, or the caller gave up waiting: nobody will close this handle.
    if (!kept) {
        call->request->complete(kNoMemory);
    }
    {
        bx::MutexLock lock(self->mutex_);
        self->calls_.erase(handle);
    }
    if (self->devices_.count(handle) != 0) {
        callbackBarrier("close after open", [&] { self->beginClose(handle, nullptr); });
    } else if (call->device != nullptr) {
        fp_device_close(call->device, nullptr, nullptr, nullptr);
        g_object_unref(call->device);
    }
}

void Backend::closeDevice(const std::shared_ptr<Request> &request) {
    auto it = devices_.find(request->handle);
    if (it == devices_.end() || it->second.closeAfter != nullptr) {
        request->complete(kNoSuchDevice);
        return;
    }
    {
        bx::MutexLock lock(mutex_);
        calls_.erase(request->handle);
    }
    if (it->second.capture != nullptr) {
        it->second.closeAfter = request;
        cancelCapture(it->second);
        return;
    }
    beginClose(request->handle, request);
}

void Backend::beginClose(uint32_t handle, const std::shared_ptr<Request> &request) {
    // Made first: when memory runs out nothing has changed, and the shutdown closes it later.
    auto call = std::make_unique<DeviceCall>(DeviceCall{this, handle, request, nullptr});
    OpenDevice &opened = devices_.at(handle);
    if (opened.statusHandler != 0) {
        g_signal_handler_disconnect(opened.device, opened.statusHandler);
        opened.statusHandler = 0;
    }
    ++pendingCalls_;
    opened.inFlight = true;
    fp_device_close(opened.device, nullptr, &Backend::onClosed, call.release());
}

void Backend::onClosed(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<DeviceCall> call(static_cast<DeviceCall *>(data));
    Backend *self = call->backend;
    --self->pendingCalls_;
    GError *error = nullptr;
    const bool closed = fp_device_close_finish(FP_DEVICE(source), result, &error) != FALSE;
    const int32_t status = closed ? kOk : statusOf(error);
    if (!closed) {
        debugLog("close: %s", error != nullptr ? error->message : "?");
    }
    g_clear_error(&error);
    auto it = self->devices_.find(call->handle);
    if (it != self->devices_.end()) {
        g_object_unref(it->second.device);
        self->devices_.erase(it);
        if (self->devices_.empty()) {
            self->repump(kPumpPeriodMs);
        }
    }
    if (call->request != nullptr) {
        call->request->complete(status);
    }
}

void Backend::startCapture(uint32_t handle, const std::shared_ptr<Grab> &grab) {
    auto it = devices_.find(handle);
    if (it == devices_.end() || it->second.closeAfter != nullptr) {
        grab->finish(kNoSuchDevice, nullptr);
        return;
    }
    OpenDevice &opened = it->second;
    if (opened.capture != nullptr) {
        // An earlier grab whose capture libfprint never ended: the device does not answer.
        grab->finish(kBusy, nullptr);
        return;
    }
    if (isBroken(opened.device)) {
        grab->finish(kFailed, nullptr);
        return;
    }
    opened.capture = grab;
    opened.cancelWanted = grab->cancelled();
    advanceCapture(handle);
}

void Backend::advanceCapture(uint32_t handle) {
    OpenDevice &opened = devices_.at(handle);
    if (opened.cancelWanted || shuttingDown_ || opened.closeAfter != nullptr) {
        finishCapture(handle, kCancelled, nullptr);
        return;
    }
    auto call = std::make_unique<DeviceCall>(DeviceCall{this, handle, nullptr, nullptr});
    opened.inFlight = true;
    opened.cancellable = g_cancellable_new();
    opened.activated = false;
    ++pendingCalls_;
    // A press sensor waits for the finger; libfprint has no capture that does not wait.
    fp_device_capture(opened.device, TRUE, opened.cancellable, &Backend::onCaptured,
                      call.release());
}

void Backend::onCaptured(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<DeviceCall> call(static_cast<DeviceCall *>(data));
    Backend *self = call->backend;
    --self->pendingCalls_;
    GError *error = nullptr;
    // On success the image belongs to this function, on failure the error does; both are released
    // at the end, after captured() has used them.
    FpImage *image = fp_device_capture_finish(FP_DEVICE(source), result, &error);
    if (!callbackBarrier("capture", [&] { self->captured(call->handle, image, error); })) {
        callbackBarrier("capture", [&] { self->finishCapture(call->handle, kNoMemory, nullptr); });
    }
    if (image != nullptr) {
        g_object_unref(image);
    }
    g_clear_error(&error);
}

void Backend::captured(uint32_t handle, FpImage *image, GError *error) {
    auto it = devices_.find(handle);
    if (it == devices_.end()) {
        return;
    }
    OpenDevice &opened = it->second;
    g_clear_object(&opened.cancellable);
    const bool activated = opened.activated;
    opened.activated = false;
    opened.inFlight = false;
    if (opened.capture == nullptr) {
        return;
    }
    if (image != nullptr) {
        AbsImage *record = nullptr;
        const int32_t status = makeImage(image, &record);
        finishCapture(handle, status, record);
        return;
    }
    debugLog("capture: %s", error != nullptr ? error->message : "no image");
    // libfprint rejects images it finds no minutiae in; the finger just goes on again.
    if (error != nullptr && error->domain == FP_DEVICE_RETRY && !opened.cancelWanted &&
        !shuttingDown_ && opened.closeAfter == nullptr) {
        opened.capture->post(kMessageRetry);
        advanceCapture(handle);
        return;
    }
    const int32_t status = statusOf(error);
    if (!activated && !(status == kCancelled && opened.cancelWanted)) {
        // Failed while activating: libfprint's image device is left mid-activation, and both a
        // new capture (ACTIVATING twice) and a close and open (uru4000's interrupt handler) then
        // abort the process. The device is not used again in this context.
        debugLog("the device failed while activating; it is taken out of use");
        markBroken(opened.device);
    }
    finishCapture(handle, status, nullptr);
}

void Backend::finishCapture(uint32_t handle, int32_t status, AbsImage *image) {
    OpenDevice &opened = devices_.at(handle);
    std::shared_ptr<Grab> grab = std::move(opened.capture);
    opened.capture.reset();
    opened.cancelWanted = false;
    if (grab != nullptr) {
        grab->finish(status, image);
    } else if (image != nullptr) {
        releaseRecord(image);
    }
    if (opened.closeAfter != nullptr && !opened.inFlight) {
        std::shared_ptr<Request> request = std::move(opened.closeAfter);
        opened.closeAfter.reset();
        beginClose(handle, request);
    }
}

void Backend::cancelCapture(OpenDevice &opened) {
    opened.cancelWanted = true;
    // A cancel that reaches an image device while it still activates is dropped by libfprint
    // (the capture then never ends): it waits until the device asks for the finger.
    if (opened.cancellable != nullptr && opened.activated) {
        g_cancellable_cancel(opened.cancellable);
    }
}

void Backend::fingerStatusChanged(uint32_t handle) {
    auto it = devices_.find(handle);
    if (it == devices_.end()) {
        return;
    }
    OpenDevice &opened = it->second;
    const FpFingerStatusFlags now = fp_device_get_finger_status(opened.device);
    const FpFingerStatusFlags before = opened.lastStatus;
    opened.lastStatus = now;
    if (opened.cancellable != nullptr && !opened.activated &&
        (now & (FP_FINGER_STATUS_NEEDED | FP_FINGER_STATUS_PRESENT)) != 0) {
        opened.activated = true;
        if (opened.cancelWanted) {
            g_cancellable_cancel(opened.cancellable);
        }
    }
    if (opened.capture == nullptr) {
        return;
    }
    const bool present = (now & FP_FINGER_STATUS_PRESENT) != 0;
    const bool wasPresent = (before & FP_FINGER_STATUS_PRESENT) != 0;
    if (present && !wasPresent) {
        opened.capture->post(kMessageFingerOn);
    } else if (!present && wasPresent) {
        opened.capture->post(kMessageFingerRemoved);
    } else if (!present && (now & FP_FINGER_STATUS_NEEDED) != 0 &&
               (before & FP_FINGER_STATUS_NEEDED) == 0) {
        opened.capture->post(kMessagePlaceFinger);
    }
}

// Runs the private context until the calls in flight have come back or the deadline passes. It
// does not say which; the caller looks at each connection's inFlight.
void Backend::settle(const timespec &deadline) {
    while (pendingCalls_ > 0) {
        const uint32_t left = remainingMs(deadline);
        if (left == 0) {
            return;
        }
        // Wakes the iteration at the deadline even when libfprint sends nothing.
        GSource *alarm = g_timeout_source_new(left);
        g_source_set_callback(
            alarm, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(alarm, context_);
        g_main_context_iteration(context_, TRUE);
        // The alarm may not have fired; left attached, it would still be pending in the context
        // after this returns.
        g_source_destroy(alarm);
        g_source_unref(alarm);
    }
}

void Backend::shutdown(const std::shared_ptr<Request> &request) {
    shuttingDown_ = true;
    std::list<std::shared_ptr<Request>> rest;
    {
        bx::MutexLock lock(mutex_);
        accepting_ = false;
        rest.swap(queue_);
    }
    for (const auto &r : rest) {
        refuse(r);
    }
    if (pump_ != nullptr) {
        g_source_destroy(pump_);
    }
    for (auto &[handle, opened] : devices_) {
        if (opened.capture != nullptr) {
            cancelCapture(opened);
        }
    }
    // Nested iterations: the callbacks of the calls in flight come through this same context.
    settle(bx::CondVar::deadlineAfter(bound_));
    std::vector<uint32_t> handles;
    for (const auto &[handle, opened] : devices_) {
        handles.push_back(handle);
    }
    for (uint32_t handle : handles) {
        auto it = devices_.find(handle);
        if (it == devices_.end() || it->second.inFlight) {
            continue;
        }
        if (it->second.capture != nullptr) {
            finishCapture(handle, kCancelled, nullptr);  // may close it (a close was waiting)
        }
        it = devices_.find(handle);
        if (it != devices_.end() && !it->second.inFlight) {
            beginClose(handle, nullptr);
        }
    }
    settle(bx::CondVar::deadlineAfter(bound_));
    for (auto &[handle, opened] : devices_) {
        // libfprint never ended a call on this device: it keeps its reference, as finalizing
        // a device with an action in flight would abort.
        debugLog("a device did not answer; it is left open");
        if (opened.capture != nullptr) {
            opened.capture->finish(kTimedOut, nullptr);
        }
        if (opened.closeAfter != nullptr) {
            opened.closeAfter->complete(kTimedOut);
        }
    }
    devices_.clear();
    {
        bx::MutexLock lock(mutex_);
        calls_.clear();
    }
    for (Attached &a : attached_) {
        g_object_unref(a.device);
    }
    attached_.clear();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    if (loop_ != nullptr) {
        g_main_loop_quit(loop_);
    }
    request->complete(kOk);
}

bool Backend::watch(int fd, std::function<bool()> onReadable) {
    auto *taker = new (std::nothrow) std::function<bool()>(std::move(onReadable));
    if (taker == nullptr) {
        return false;
    }
    GSource *source =
        g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(
        source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
            BXFPRINT_HANDOFF_ACQUIRE(data);
            bool more = true;  // out of memory in the taker: it is called again
            callbackBarrier("socket",
                            [&] { more = (*static_cast<std::function<bool()> *>(data))(); });
            return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }),
        taker, +[](gpointer data) { delete static_cast<std::function<bool()> *>(data); });
    // Higher than the queue's idle source: a cancel is read before the work queued ahead of it.
    g_source_set_priority(source, G_PRIORITY_HIGH);
    BXFPRINT_HANDOFF_RELEASE(taker);
    g_source_attach(source, context_);
    g_source_unref(source);
    return true;
}

int32_t Backend::enumerate(std::vector<std::string> &devices, std::vector<std::string> *imageless) {
    auto request = std::make_shared<Request>(Request::Kind::kEnumerate);
    if (!post(request)) {
        return kNotInitialized;
    }
    const int32_t status = request->wait(bound_);
    if (status == kOk) {
        devices = std::move(request->devices);
        if (imageless != nullptr) {
            *imageless = std::move(request->imageless);
        }
    }
    return status;
}

int32_t Backend::open(const char *device, uint32_t *handle) {
    auto request = std::make_shared<Request>(Request::Kind::kOpen);
    request->device = device;
    if (!post(request)) {
        return kNotInitialized;
    }
    const int32_t status = request->wait(bound_);
    if (status == kOk) {
        bx::MutexLock lock(request->mutex);
        *handle = request->opened;
    }
    return status;
}

int32_t Backend::close(uint32_t handle) {
    {
        bx::MutexLock lock(mutex_);
        auto it = calls_.find(handle);
        if (it == calls_.end()) {
            return kNoSuchDevice;
        }
        if (it->second.grab != nullptr) {
            it->second.grab->markCancelled();
        }
    }
    auto request = std::make_shared<Request>(Request::Kind::kClose);
    request->handle = handle;
    if (!post(request)) {
        return kNotInitialized;
    }
    // A grab in flight ends first (one bound), then the device closes (another).
    return request->wait(2 * bound_);
}

GrabReply Backend::grab(uint32_t handle, const GrabRequest &asked) {
    auto grab = std::make_shared<Grab>(asked.number, asked.writer);
    int32_t refused = kOk;
    {
        auto request = std::make_shared<Request>(Request::Kind::kCapture);
        std::list<std::shared_ptr<Request>> cancelRequest;
        cancelRequest.push_back(std::make_shared<Request>(Request::Kind::kCancel));
        cancelRequest.front()->handle = handle;
        bx::MutexLock lock(mutex_);
        auto it = calls_.find(handle);
        // A grab that has ended is no longer busy, though its grabbing thread may not have
        // woken yet: its end is written, and the next grab may come at once.
        const bool busy =
            it != calls_.end() && it->second.grab != nullptr && !it->second.grab->finished();
        if (it == calls_.end()) {
            refused = kNoSuchDevice;
        } else if (busy) {
            refused = kBusy;
        } else {
            Calls &calls = it->second;
            const bool cancelledEarly = calls.earlyCancels.count(asked.number) != 0;
            // A remembered cancel is for the grab about to start; older ones are stale by now.
            calls.earlyCancels.clear();
            if (cancelledEarly) {
                refused = kCancelled;
            } else if (!accepting_) {
                refused = kNotInitialized;
            } else {
                request->handle = handle;
                request->grab = grab;
                enqueue(request);
                calls.grab = grab;
                calls.cancel.swap(cancelRequest);
            }
        }
    }
    if (refused != kOk) {
        grab->finish(refused, nullptr);  // a writer writes this end too
        return GrabReply{refused, nullptr};
    }

    const bool timed = asked.timeoutMs > 0;
    const timespec deadline = bx::CondVar::deadlineAfter(asked.timeoutMs);
    bool timedOut = false;
    int32_t status = kFailed;
    AbsImage *picture = nullptr;
    for (;;) {
        uint32_t message = 0;
        bool haveMessage = false;
        bool expired = false;
        {
            bx::MutexLock lock(grab->mutex);
            while (grab->messages.empty() && !grab->done && !expired) {
                if (grab->cancelRequested) {
                    // A cancelled grab waits one bound for libfprint to end the capture.
                    expired = !grab->changed.waitUntil(grab->mutex, grab->cancelDeadline) &&
                              bx::CondVar::passed(grab->cancelDeadline);
                } else if (timed && !timedOut) {
                    expired = !grab->changed.waitUntil(grab->mutex, deadline) &&
                              bx::CondVar::passed(deadline);
                } else {
                    grab->changed.wait(grab->mutex);
                }
            }
            if (!grab->messages.empty()) {
                message = grab->messages.front();
                grab->messages.pop_front();
                haveMessage = true;
            } else if (grab->done) {
                status = grab->status;
                picture = grab->image;
                grab->image = nullptr;
                break;
            } else if (grab->cancelRequested && expired) {
                debugLog("the capture did not end within the bound of its cancel");
                status = kTimedOut;
                // Ended here: a later end from libfprint is dropped.
                grab->done = true;
                if (grab->writer.end) {
                    grab->writer.end(status, nullptr);
                }
                break;
            }
        }
        if (haveMessage) {
            // No lock of ours is held here: the taker may cancel this very grab.
            if (asked.onMessage) {
                asked.onMessage(message);
            }
        } else if (expired && !timedOut) {
            timedOut = true;
            grab->markTimedOut();
            cancel(handle, asked.number);
        }
    }
    {
        bx::MutexLock lock(mutex_);
        auto it = calls_.find(handle);
        if (it != calls_.end() && it->second.grab == grab) {
            it->second.grab.reset();
            it->second.cancel.clear();
        }
    }
    return GrabReply{status, picture};
}

int32_t Backend::cancel(uint32_t handle, uint32_t operationNumber) {
    std::list<std::shared_ptr<Request>> now;
    {
        bx::MutexLock lock(mutex_);
        auto it = calls_.find(handle);
        if (it == calls_.end()) {
            return kNoSuchDevice;
        }
        Calls &calls = it->second;
        if (calls.grab == nullptr || calls.grab->number != operationNumber) {
            calls.earlyCancels.insert(operationNumber);
            return kOk;
        }
        // libfprint is told once; the repeated cancels of a stopping caller change nothing.
        if (!calls.grab->markCancelled() || !accepting_ || calls.cancel.empty()) {
            return kOk;
        }
        calls.cancel.front()->grab = calls.grab;
        if (!isBackendThread) {
            queue_.splice(queue_.end(), calls.cancel);
            wake();
            return kOk;
        }
        now.splice(now.end(), calls.cancel);
    }
    // Asked on the backend thread itself (the helper reads its socket there): libfprint is told
    // now, not one turn of the main context later.
    this->handle(now.front());
    return kOk;
}

}  // namespace bxfprint
