// The backend thread: every libfprint device call is made and answered here, in a private main
// context; the FpContext, bound by libfprint and GUsb to GLib's default context, is handed to that
// context's owner.
#include "fprint/backend.h"

#include <gusb.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>

// GLib's main context hands requests from the calling threads to whoever dispatches it, under
// locks ThreadSanitizer cannot see (GLib is not instrumented); these mark that hand-off for it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BXFPRINT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define BXFPRINT_TSAN 1
#endif
#if defined(BXFPRINT_TSAN)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#define BXFPRINT_HANDOFF_RELEASE(p) __tsan_release(p)
#define BXFPRINT_HANDOFF_ACQUIRE(p) __tsan_acquire(p)
#else
#define BXFPRINT_HANDOFF_RELEASE(p) static_cast<void>(p)
#define BXFPRINT_HANDOFF_ACQUIRE(p) static_cast<void>(p)
#endif

namespace bxfprint {
namespace {

// The domains libfprint and its USB layer log to; each gets our handler while the library runs.
constexpr const char *kLogDomains[] = {
    "libfprint",
    "libfprint-SSM",
    "libfprint-aes1610",
    "libfprint-aes2501",
    "libfprint-aes2550",
    "libfprint-aes3k",
    "libfprint-aesX660",
    "libfprint-aeslib",
    "libfprint-assembling",
    "libfprint-context",
    "libfprint-device",
    "libfprint-egis0570",
    "libfprint-elan",
    "libfprint-elanmoc",
    "libfprint-elanspi",
    "libfprint-etes603",
    "libfprint-goodixmoc",
    "libfprint-image",
    "libfprint-image_device",
    "libfprint-nb1010",
    "libfprint-print",
    "libfprint-synaptics",
    "libfprint-upeksonly",
    "libfprint-upektc",
    "libfprint-upektc_img",
    "libfprint-upekts",
    "libfprint-uru4000",
    "libfprint-vcom5s",
    "libfprint-vfs0050",
    "libfprint-vfs101",
    "libfprint-vfs301",
    "libfprint-vfs5011",
    "libfprint-vfs7552",
    "libfprint-virtual_device",
    "libfprint-virtual_device_connection",
    "libfprint-virtual_device_storage",
    "libfprint-virtual_image",
    "GUsb",
};
constexpr size_t kLogDomainCount = sizeof(kLogDomains) / sizeof(kLogDomains[0]);

// Set once by start() before any libfprint code runs; read by the log handler on any thread.
std::atomic<bool> verbose{false};
// Written by start() and stop() only, which the caller serialises.
guint logHandlers[kLogDomainCount];

void onLog(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
    if (verbose.load(std::memory_order_relaxed)) {
        const char *severity = (level & G_LOG_LEVEL_ERROR) != 0      ? "ERROR: "
                               : (level & G_LOG_LEVEL_CRITICAL) != 0 ? "CRITICAL: "
                               : (level & G_LOG_LEVEL_WARNING) != 0  ? "WARNING: "
                                                                     : "";
        std::fprintf(stderr, "bsapi-fprint: %s: %s%s\n", domain != nullptr ? domain : "-", severity,
                     message);
    }
}

void installLogHandlers() {
    const char *debug = std::getenv("BXFPRINT_DEBUG");
    verbose.store(debug != nullptr && *debug != '\0' && std::strcmp(debug, "0") != 0);
    const auto levels =
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (size_t i = 0; i < kLogDomainCount; ++i) {
        logHandlers[i] = g_log_set_handler(kLogDomains[i], levels, onLog, nullptr);
    }
}

void removeLogHandlers() {
    for (size_t i = 0; i < kLogDomainCount; ++i) {
        g_log_remove_handler(kLogDomains[i], logHandlers[i]);
        logHandlers[i] = 0;
    }
}

int32_t statusOf(const GError *error) {
    if (error == nullptr) {
        return kFailed;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return kCancelled;
    }
    if (error->domain == FP_DEVICE_ERROR) {
        switch (error->code) {
            case FP_DEVICE_ERROR_REMOVED:
                return kRemoved;
            case FP_DEVICE_ERROR_TOO_HOT:
                return kTooHot;
            case FP_DEVICE_ERROR_BUSY:
                return kBusy;
            default:
                return kFailed;
        }
    }
    return kFailed;
}

// Pixels per millimetre to dots per inch; libfprint reports 0 when it does not know.
uint32_t dotsPerInch(double ppmm) {
    if (!(ppmm > 0.0) || !std::isfinite(ppmm)) {
        return 500;
    }
    const double dpi = std::round(ppmm * 25.4);
    return dpi >= 1.0 && dpi < 1e6 ? static_cast<uint32_t>(dpi) : 500;
}

// Copies libfprint's image into the caller's record (header then pixels at byte offset 20).
int32_t makeImage(FpImage *image, AbsImage **out) {
    const guint width = fp_image_get_width(image);
    const guint height = fp_image_get_height(image);
    gsize length = 0;
    const guchar *pixels = fp_image_get_data(image, &length);
    if (width < kMinImageSide || height < kMinImageSide || width > kMaxImageSide ||
        height > kMaxImageSide || pixels == nullptr ||
        length != static_cast<gsize>(width) * height) {
        debugLog("image of %ux%u (%zu bytes) refused", width, height, static_cast<size_t>(length));
        return kBadImage;
    }
    auto *record = static_cast<AbsImage *>(allocateRecord(ABS_IMAGE_HEADER_SIZE + length));
    if (record == nullptr) {
        return kNoMemory;
    }
    const uint32_t dpi = dotsPerInch(fp_image_get_ppmm(image));
    record->width = width;
    record->height = height;
    record->reserved = 0;
    record->horizontalResolution = dpi;
    record->verticalResolution = dpi;
    std::memcpy(reinterpret_cast<unsigned char *>(record) + ABS_IMAGE_HEADER_SIZE, pixels, length);
    *out = record;
    return kOk;
}

// A printable, bounded piece of a device string.
std::string clean(const char *text, size_t limit) {
    std::string out;
    for (const char *p = text; p != nullptr && *p != '\0' && out.size() < limit; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        out.push_back(c > 0x20 && c < 0x7f && c != '#' ? static_cast<char>(c) : '_');
    }
    return out;
}

// A property that may be read: GUsb's "platform-id" exists but is write-only, and reading it
// raises a GObject warning (fatal under G_DEBUG=fatal-warnings).
bool isReadable(gpointer object, const char *name) {
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    return spec != nullptr && (spec->flags & G_PARAM_READABLE) != 0;
}

// Where a USB reader sits on the bus (GUsb's platform id, e.g. "usb:01:00:09"). libfprint's
// public device id says nothing about it ("0" for every device), so this reads the USB device
// from libfprint's driver-side property and asks GUsb's public getter.
std::string usbLocation(FpDevice *device) {
    if (!isReadable(device, "fpi-usb-device")) {
        return {};
    }
    GObject *usb = nullptr;
    g_object_get(device, "fpi-usb-device", &usb, nullptr);
    if (usb == nullptr) {
        return {};
    }
    std::string location;
    if (G_USB_IS_DEVICE(usb)) {
        location = clean(g_usb_device_get_platform_id(G_USB_DEVICE(usb)), 200);
    }
    g_object_unref(usb);
    return location;
}

bool isRemoved(FpDevice *device) {
    gboolean removed = FALSE;
    g_object_get(device, "removed", &removed, nullptr);
    return removed != FALSE;
}

uint32_t remainingMs(const timespec &deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left =
        (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000 + 1;
    return left > 0 ? static_cast<uint32_t>(left) : 0u;
}

// A libfprint call in flight; owned by its callback.
struct DeviceCall {
    Backend *backend;
    uint32_t handle;
    std::shared_ptr<Request> request;
    FpDevice *device;  // an open: a reference held until the callback
};

// Routes a device's finger-status notifications to its connection.
struct StatusRoute {
    Backend *backend;
    uint32_t handle;
};

// The one barrier of a GLib callback: libfprint and GLib cannot unwind, so nothing may leave.
// Returns false when `body` threw; the caller then finishes what the callback was for.
template <typename Body>
bool guarded(const char *where, Body &&body) noexcept {
    try {
        body();
        return true;
    } catch (const std::exception &error) {
        debugLog("%s: %s", where, error.what());
    } catch (...) {
        debugLog("%s: unknown exception", where);
    }
    return false;
}

// The hand-off of work to whichever thread owns GLib's default main context.
struct HandOff {
    enum class State { kWaiting, kRunning, kDone, kAbandoned };
    std::function<void()> work;
    bx::Mutex mutex;  // guards state; the caller waits on changed
    bx::CondVar changed;
    State state BX_GUARDED_BY(mutex) = State::kWaiting;
};

gboolean runHandOff(gpointer data) {
    BXFPRINT_HANDOFF_ACQUIRE(data);
    auto *handOff = static_cast<std::shared_ptr<HandOff> *>(data);
    HandOff &h = **handOff;
    {
        bx::MutexLock lock(h.mutex);
        if (h.state != HandOff::State::kWaiting) {
            return G_SOURCE_REMOVE;
        }
        h.state = HandOff::State::kRunning;
    }
    // Made thread-default here so that what libfprint starts completes in this same context.
    g_main_context_push_thread_default(g_main_context_default());
    guarded("default context work", h.work);
    g_main_context_pop_thread_default(g_main_context_default());
    bx::MutexLock lock(h.mutex);
    h.state = HandOff::State::kDone;
    h.changed.notifyAll();
    return G_SOURCE_REMOVE;
}

enum class Handed { kRan, kNotRun, kStuck };

// Runs `work` on a thread that owns GLib's default main context, with that context as its
// thread-default: on this thread when it can own the context (also when it already does, from
// inside the host's loop), or else in the loop of the thread that owns it now. kNotRun when that
// loop did not take it within the bound (it then never will); kStuck when it took it and did not
// finish: `work`'s objects must then outlive this call.
Handed runOnDefaultContext(const std::function<void()> &work, uint32_t boundMs) {
    GMainContext *global = g_main_context_default();
    if (g_main_context_acquire(global)) {
        g_main_context_push_thread_default(global);
        guarded("default context work", work);
        g_main_context_pop_thread_default(global);
        g_main_context_release(global);
        return Handed::kRan;
    }
    auto handOff = std::make_shared<HandOff>();
    handOff->work = work;
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto *box = new std::shared_ptr<HandOff>(handOff);
    BXFPRINT_HANDOFF_RELEASE(box);
    g_source_set_callback(source, runHandOff, box, [](gpointer data) {
        delete static_cast<std::shared_ptr<HandOff> *>(data);
    });
    g_source_attach(source, global);
    const timespec deadline = bx::CondVar::deadlineAfter(boundMs);
    Handed outcome = Handed::kRan;
    {
        bx::MutexLock lock(handOff->mutex);
        while (handOff->state != HandOff::State::kDone) {
            if (!handOff->changed.waitUntil(handOff->mutex, deadline) &&
                bx::CondVar::passed(deadline)) {
                outcome =
                    handOff->state == HandOff::State::kWaiting ? Handed::kNotRun : Handed::kStuck;
                handOff->state = HandOff::State::kAbandoned;
                break;
            }
        }
    }
    g_source_destroy(source);
    g_source_unref(source);
    return outcome;
}

// GUsb's synchronous transfers (vfs301 uses them) run a loop on GLib's default main context and
// wait there for a completion that GUsb queues to the caller's thread-default context, the
// backend's private one. This source, in the default context, lets such a loop on the backend
// thread dispatch the private context too; anywhere else it does nothing.
struct Bridge {
    GSource source;
    GMainContext *inner;
    std::vector<GPollFD> *fds;  // registered with the source while prepared
    gint priority;
    bool prepared;
};

thread_local bool isBackendThread = false;
thread_local bool pumping = false;  // the backend looks after the default context right now

// Whoever owns the default context runs the bridge's functions, one owner at a time under
// GLib's context lock; this shows that ordering to ThreadSanitizer.
class BridgeTurn {
  public:
    explicit BridgeTurn(GSource *source) : source_(source) { BXFPRINT_HANDOFF_ACQUIRE(source_); }
    ~BridgeTurn() { BXFPRINT_HANDOFF_RELEASE(source_); }
    BridgeTurn(const BridgeTurn &) = delete;
    BridgeTurn &operator=(const BridgeTurn &) = delete;

  private:
    GSource *const source_;
};

void unregisterPolls(Bridge *bridge) {
    for (GPollFD &fd : *bridge->fds) {
        g_source_remove_poll(&bridge->source, &fd);
    }
    bridge->fds->clear();
}

gboolean bridgePrepare(GSource *source, gint *timeout) {
    const BridgeTurn turn(source);
    auto *bridge = reinterpret_cast<Bridge *>(source);
    unregisterPolls(bridge);
    bridge->prepared = false;
    *timeout = -1;
    if (!isBackendThread || pumping || !g_main_context_is_owner(bridge->inner)) {
        return FALSE;
    }
    const gboolean ready = g_main_context_prepare(bridge->inner, &bridge->priority);
    gint count = 0;
    const bool queried = guarded("bridge", [&] {
        for (;;) {
            count =
                g_main_context_query(bridge->inner, bridge->priority, timeout, bridge->fds->data(),
                                     static_cast<gint>(bridge->fds->size()));
            if (count <= static_cast<gint>(bridge->fds->size())) {
                break;
            }
            bridge->fds->resize(static_cast<size_t>(count));
        }
        bridge->fds->resize(static_cast<size_t>(count));
    });
    if (!queried) {
        // Out of memory for the descriptors: the inner context waits for the next pass.
        bridge->fds->clear();
        *timeout = 10;
        return FALSE;
    }
    for (GPollFD &fd : *bridge->fds) {
        g_source_add_poll(source, &fd);
    }
    bridge->prepared = true;
    return ready;
}

gboolean bridgeCheck(GSource *source) {
    const BridgeTurn turn(source);
    // The inner context's own check runs in dispatch, once per prepare.
    return reinterpret_cast<Bridge *>(source)->prepared;
}

gboolean bridgeDispatch(GSource *source, GSourceFunc, gpointer) {
    const BridgeTurn turn(source);
    auto *bridge = reinterpret_cast<Bridge *>(source);
    if (bridge->prepared) {
        bridge->prepared = false;
        g_main_context_check(bridge->inner, bridge->priority, bridge->fds->data(),
                             static_cast<gint>(bridge->fds->size()));
        g_main_context_dispatch(bridge->inner);
    }
    return G_SOURCE_CONTINUE;
}

void bridgeFinalize(GSource *source) {
    const BridgeTurn turn(source);
    auto *bridge = reinterpret_cast<Bridge *>(source);
    delete bridge->fds;
    g_main_context_unref(bridge->inner);
}

GSourceFuncs bridgeFuncs = {bridgePrepare,  bridgeCheck, bridgeDispatch,
                            bridgeFinalize, nullptr,     nullptr};

GSource *newBridge(GMainContext *inner) {
    auto fds = std::make_unique<std::vector<GPollFD>>(8);
    GSource *source = g_source_new(&bridgeFuncs, sizeof(Bridge));
    auto *bridge = reinterpret_cast<Bridge *>(source);
    bridge->inner = g_main_context_ref(inner);
    bridge->fds = fds.release();
    bridge->fds->clear();
    bridge->priority = G_PRIORITY_DEFAULT;
    bridge->prepared = false;
    BXFPRINT_HANDOFF_RELEASE(source);
    return source;
}

// How often the backend looks after GLib's default main context while nobody else runs it: GUsb
// reports plugged and unplugged readers there.
constexpr guint kPumpPeriodMs = 100;

}  // namespace

uint32_t deviceBoundMs() {
    static const uint32_t bound = [] {
        const char *text = std::getenv("BXFPRINT_DEVICE_BOUND_MS");
        if (text != nullptr && *text != '\0') {
            char *end = nullptr;
            const unsigned long value = std::strtoul(text, &end, 10);
            if (end != nullptr && *end == '\0' && value > 0 && value < 3600000ul) {
                return static_cast<uint32_t>(value);
            }
        }
        return 15000u;
    }();
    return bound;
}

void debugLog(const char *format, ...) {
    if (!verbose.load(std::memory_order_relaxed)) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::fputs("bsapi-fprint: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

Grab::~Grab() {
    bx::MutexLock lock(mutex);
    if (image != nullptr) {
        releaseRecord(image);
    }
}

void Grab::post(uint32_t message) {
    bx::MutexLock lock(mutex);
    messages.push_back(message);
    changed.notifyAll();
}

void Grab::finish(int32_t result, AbsImage *picture) {
    bx::MutexLock lock(mutex);
    if (done) {
        if (picture != nullptr) {
            releaseRecord(picture);
        }
        return;
    }
    done = true;
    status = result;
    image = picture;
    changed.notifyAll();
}

bool Grab::markCancelled() {
    bx::MutexLock lock(mutex);
    if (cancelRequested) {
        return false;
    }
    cancelRequested = true;
    cancelDeadline = bx::CondVar::deadlineAfter(deviceBoundMs());
    changed.notifyAll();
    return true;
}

bool Grab::cancelled() {
    bx::MutexLock lock(mutex);
    return cancelRequested;
}

Request::~Request() {
    if (fpDevice != nullptr) {
        g_object_unref(fpDevice);
    }
}

bool Request::complete(int32_t result, uint32_t connectionHandle) {
    bx::MutexLock lock(mutex);
    done = true;
    status = result;
    handle = connectionHandle;
    changed.notifyAll();
    return !abandoned;
}

int32_t Request::wait(uint32_t boundMs) {
    const timespec deadline = bx::CondVar::deadlineAfter(boundMs);
    bx::MutexLock lock(mutex);
    while (!done) {
        if (!changed.waitUntil(mutex, deadline) && bx::CondVar::passed(deadline)) {
            abandoned = true;
            return kTimedOut;
        }
    }
    return status;
}

Backend::Backend()
    : bound_(deviceBoundMs()),
      context_(g_main_context_new()),
      global_(g_main_context_default()),
      shutdown_(std::make_shared<Request>(Request::Kind::kShutdown)) {}

Backend::~Backend() {
    if (pump_ != nullptr) {
        g_source_unref(pump_);
    }
    g_main_context_unref(context_);
}

bool Backend::onBackendThread() {
    return isBackendThread;
}

int32_t Backend::start() {
    installLogHandlers();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        removeLogHandlers();
        throw;
    }
    {
        bx::MutexLock lock(mutex_);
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
    bridge_ = newBridge(context_);
    g_source_attach(bridge_, global_);
    pump_ = g_timeout_source_new(kPumpPeriodMs);
    g_source_set_callback(pump_, &Backend::onPump, this, nullptr);
    g_source_attach(pump_, context_);
    return kOk;
}

bool Backend::stop() {
    {
        bx::MutexLock lock(mutex_);
        // Every grab's wait is bounded from now on, whatever libfprint does.
        for (auto &[handle, link] : links_) {
            if (link.grab != nullptr) {
                link.grab->markCancelled();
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

void Backend::run() {
    isBackendThread = true;
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    {
        bx::MutexLock lock(mutex_);
        threadReady_ = true;
        started_.notifyAll();
    }
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_pop_thread_default(context_);
}

bool Backend::post(const std::shared_ptr<Request> &request) {
    bx::MutexLock lock(mutex_);
    if (!accepting_) {
        return false;
    }
    enqueue(request);
    return true;
}

void Backend::enqueue(const std::shared_ptr<Request> &request) {
    queue_.push_back(request);
    wake();
}

void Backend::wake() {
    if (!idleScheduled_) {
        // One idle source drains the whole queue; attaching it wakes the backend thread.
        idleScheduled_ = true;
        BXFPRINT_HANDOFF_RELEASE(this);
        GSource *source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &Backend::onIdle, this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }
}

gboolean Backend::onIdle(gpointer self) {
    BXFPRINT_HANDOFF_ACQUIRE(self);
    auto *backend = static_cast<Backend *>(self);
    if (!guarded("request", [backend] { backend->drain(); })) {
        // drain() is resumable: the requests it did not reach are still queued.
        bx::MutexLock lock(backend->mutex_);
        if (!backend->queue_.empty()) {
            return G_SOURCE_CONTINUE;
        }
        backend->idleScheduled_ = false;
    }
    return G_SOURCE_REMOVE;
}

gboolean Backend::onPump(gpointer self) {
    guarded("default context", [self] { static_cast<Backend *>(self)->pumpDefaultContext(); });
    return G_SOURCE_CONTINUE;
}

void Backend::pumpDefaultContext() {
    // Only while no other thread owns it: a host's own loop, once it runs, keeps it.
    if (!g_main_context_acquire(global_)) {
        return;
    }
    pumping = true;
    for (int i = 0; i < 64 && g_main_context_iteration(global_, FALSE); ++i) {
    }
    pumping = false;
    g_main_context_release(global_);
}

void Backend::drain() {
    for (;;) {
        std::shared_ptr<Request> request;
        {
            bx::MutexLock lock(mutex_);
            if (shutdownPosted_ && !shuttingDown_) {
                // Ahead of what is still queued: the shutdown refuses all of that.
                request = shutdown_;
            } else if (queue_.empty()) {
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
            startCapture(request->connection, request->grab);
            break;
        case Request::Kind::kCancel: {
            auto it = connections_.find(request->connection);
            if (it != connections_.end() && it->second.capture == request->grab) {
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

void Backend::refuse(const std::shared_ptr<Request> &request) {
    if (request->kind == Request::Kind::kCapture) {
        request->grab->finish(kCancelled, nullptr);
    } else if (request->kind == Request::Kind::kShutdown) {
        request->complete(kOk);
    } else {
        request->complete(kNotInitialized);
    }
}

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

void Backend::dropContext() {
    g_object_unref(fp_);
}

void Backend::forwardDevice(Request::Kind kind, FpDevice *device) {
    // Comes on whichever thread dispatches the default context: the backend thread takes over.
    guarded("device list", [&] {
        auto request = std::make_shared<Request>(kind);
        request->fpDevice = FP_DEVICE(g_object_ref(device));
        post(request);
    });
}

std::string Backend::deviceName(FpDevice *device) {
    // The driver, where it sits on the bus when known, and a serial unique in this context:
    // libfprint's own device id is not unique (its devices all say "0").
    // Appended piece by piece: g++ 12 misreads `"x" + std::string` here (-Wrestrict).
    std::string name = "fprint:";
    name += clean(fp_device_get_driver(device), 100);
    const std::string location = usbLocation(device);
    if (!location.empty()) {
        name += ':';
        name += location;
    }
    name += '#';
    name += std::to_string(nextSerial_++);
    return name;
}

void Backend::deviceAdded(FpDevice *device) {
    for (const Attached &a : attached_) {
        if (a.device == device) {
            return;
        }
    }
    std::string name = deviceName(device);
    attached_.reserve(attached_.size() + 1);
    attached_.push_back(Attached{FP_DEVICE(g_object_ref(device)), std::move(name), false});
    debugLog("device added: %s (%s)", attached_.back().name.c_str(), fp_device_get_name(device));
}

void Backend::deviceRemoved(FpDevice *device) {
    auto it = std::find_if(attached_.begin(), attached_.end(),
                           [device](const Attached &a) { return a.device == device; });
    if (it != attached_.end()) {
        debugLog("device removed: %s", it->name.c_str());
        g_object_unref(it->device);
        attached_.erase(it);
    }
}

bool Backend::isBroken(FpDevice *device) const {
    for (const Attached &a : attached_) {
        if (a.device == device) {
            return a.broken;
        }
    }
    return false;
}

void Backend::markBroken(FpDevice *device) {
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
    for (const auto &[handle, connection] : connections_) {
        if (connection.device == it->device) {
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
    const bool kept = guarded("open", [&] {
        Connection &connection = self->connections_[handle];
        connection.device = call->device;
        call->device = nullptr;
        connection.lastStatus = fp_device_get_finger_status(connection.device);
        auto route = std::make_unique<StatusRoute>(StatusRoute{self, handle});
        connection.statusHandler = g_signal_connect_data(
            connection.device, "notify::finger-status",
            G_CALLBACK(+[](GObject *, GParamSpec *, gpointer data) {
                auto *r = static_cast<StatusRoute *>(data);
                guarded("finger status", [r] { r->backend->fingerStatusChanged(r->handle); });
            }),
            route.release(),
            +[](gpointer data, GClosure *) { delete static_cast<StatusRoute *>(data); },
            GConnectFlags(0));
        bx::MutexLock lock(self->mutex_);
        self->links_[handle];
    });
    if (kept && call->request->complete(kOk, handle)) {
        return;
    }
    // Out of memory, or the caller gave up waiting: nobody will close this handle.
    if (!kept) {
        call->request->complete(kNoMemory);
    }
    {
        bx::MutexLock lock(self->mutex_);
        self->links_.erase(handle);
    }
    if (self->connections_.count(handle) != 0) {
        guarded("close after open", [&] { self->beginClose(handle, nullptr); });
    } else if (call->device != nullptr) {
        fp_device_close(call->device, nullptr, nullptr, nullptr);
        g_object_unref(call->device);
    }
}

void Backend::closeDevice(const std::shared_ptr<Request> &request) {
    auto it = connections_.find(request->connection);
    if (it == connections_.end() || it->second.closeAfter != nullptr) {
        request->complete(kNoSuchDevice);
        return;
    }
    {
        bx::MutexLock lock(mutex_);
        links_.erase(request->connection);
    }
    if (it->second.capture != nullptr) {
        it->second.closeAfter = request;
        cancelCapture(it->second);
        return;
    }
    beginClose(request->connection, request);
}

void Backend::beginClose(uint32_t handle, const std::shared_ptr<Request> &request) {
    // Made first: when memory runs out nothing has changed, and the shutdown closes it later.
    auto call = std::make_unique<DeviceCall>(DeviceCall{this, handle, request, nullptr});
    Connection &connection = connections_.at(handle);
    if (connection.statusHandler != 0) {
        g_signal_handler_disconnect(connection.device, connection.statusHandler);
        connection.statusHandler = 0;
    }
    ++pendingCalls_;
    connection.inFlight = true;
    fp_device_close(connection.device, nullptr, &Backend::onClosed, call.release());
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
    auto it = self->connections_.find(call->handle);
    if (it != self->connections_.end()) {
        g_object_unref(it->second.device);
        self->connections_.erase(it);
    }
    if (call->request != nullptr) {
        call->request->complete(status);
    }
}

void Backend::startCapture(uint32_t handle, const std::shared_ptr<Grab> &grab) {
    auto it = connections_.find(handle);
    if (it == connections_.end() || it->second.closeAfter != nullptr) {
        grab->finish(kNoSuchDevice, nullptr);
        return;
    }
    Connection &connection = it->second;
    if (connection.capture != nullptr) {
        // An earlier grab whose capture libfprint never ended: the device does not answer.
        grab->finish(kBusy, nullptr);
        return;
    }
    if (isBroken(connection.device)) {
        grab->finish(kFailed, nullptr);
        return;
    }
    connection.capture = grab;
    connection.cancelWanted = grab->cancelled();
    advanceCapture(handle);
}

void Backend::advanceCapture(uint32_t handle) {
    Connection &connection = connections_.at(handle);
    if (connection.cancelWanted || shuttingDown_ || connection.closeAfter != nullptr) {
        finishCapture(handle, kCancelled, nullptr);
        return;
    }
    auto call = std::make_unique<DeviceCall>(DeviceCall{this, handle, nullptr, nullptr});
    connection.inFlight = true;
    connection.cancellable = g_cancellable_new();
    connection.activated = false;
    ++pendingCalls_;
    // A press sensor waits for the finger; libfprint has no capture that does not wait.
    fp_device_capture(connection.device, TRUE, connection.cancellable, &Backend::onCaptured,
                      call.release());
}

void Backend::onCaptured(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<DeviceCall> call(static_cast<DeviceCall *>(data));
    Backend *self = call->backend;
    --self->pendingCalls_;
    GError *error = nullptr;
    FpImage *image = fp_device_capture_finish(FP_DEVICE(source), result, &error);
    if (!guarded("capture", [&] { self->captured(call->handle, image, error); })) {
        guarded("capture", [&] { self->finishCapture(call->handle, kNoMemory, nullptr); });
    }
    if (image != nullptr) {
        g_object_unref(image);
    }
    g_clear_error(&error);
}

void Backend::captured(uint32_t handle, FpImage *image, GError *error) {
    auto it = connections_.find(handle);
    if (it == connections_.end()) {
        return;
    }
    Connection &connection = it->second;
    g_clear_object(&connection.cancellable);
    const bool activated = connection.activated;
    connection.activated = false;
    connection.inFlight = false;
    if (connection.capture == nullptr) {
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
    if (error != nullptr && error->domain == FP_DEVICE_RETRY && !connection.cancelWanted &&
        !shuttingDown_ && connection.closeAfter == nullptr) {
        connection.capture->post(kMessageRetry);
        advanceCapture(handle);
        return;
    }
    const int32_t status = statusOf(error);
    if (!activated && !(status == kCancelled && connection.cancelWanted)) {
        // Failed while activating: libfprint's image device is left mid-activation, and both a
        // new capture (ACTIVATING twice) and a close and open (uru4000's interrupt handler) then
        // abort the process. The device is not used again in this context.
        debugLog("the device failed while activating; it is taken out of use");
        markBroken(connection.device);
    }
    finishCapture(handle, status, nullptr);
}

void Backend::finishCapture(uint32_t handle, int32_t status, AbsImage *image) {
    Connection &connection = connections_.at(handle);
    std::shared_ptr<Grab> grab = std::move(connection.capture);
    connection.capture.reset();
    connection.cancelWanted = false;
    if (grab != nullptr) {
        grab->finish(status, image);
    } else if (image != nullptr) {
        releaseRecord(image);
    }
    if (connection.closeAfter != nullptr && !connection.inFlight) {
        std::shared_ptr<Request> request = std::move(connection.closeAfter);
        connection.closeAfter.reset();
        beginClose(handle, request);
    }
}

void Backend::cancelCapture(Connection &connection) {
    connection.cancelWanted = true;
    // A cancel that reaches an image device while it still activates is dropped by libfprint
    // (the capture then never ends): it waits until the device asks for the finger.
    if (connection.cancellable != nullptr && connection.activated) {
        g_cancellable_cancel(connection.cancellable);
    }
}

void Backend::fingerStatusChanged(uint32_t handle) {
    auto it = connections_.find(handle);
    if (it == connections_.end()) {
        return;
    }
    Connection &connection = it->second;
    const FpFingerStatusFlags now = fp_device_get_finger_status(connection.device);
    const FpFingerStatusFlags before = connection.lastStatus;
    connection.lastStatus = now;
    if (connection.cancellable != nullptr && !connection.activated &&
        (now & (FP_FINGER_STATUS_NEEDED | FP_FINGER_STATUS_PRESENT)) != 0) {
        connection.activated = true;
        if (connection.cancelWanted) {
            g_cancellable_cancel(connection.cancellable);
        }
    }
    if (connection.capture == nullptr) {
        return;
    }
    const bool present = (now & FP_FINGER_STATUS_PRESENT) != 0;
    const bool wasPresent = (before & FP_FINGER_STATUS_PRESENT) != 0;
    if (present && !wasPresent) {
        connection.capture->post(kMessageFingerOn);
    } else if (!present && wasPresent) {
        connection.capture->post(kMessageFingerRemoved);
    } else if (!present && (now & FP_FINGER_STATUS_NEEDED) != 0 &&
               (before & FP_FINGER_STATUS_NEEDED) == 0) {
        connection.capture->post(kMessagePlaceFinger);
    }
}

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
    for (auto &[handle, connection] : connections_) {
        if (connection.capture != nullptr) {
            cancelCapture(connection);
        }
    }
    // Nested iterations: the callbacks of the calls in flight come through this same context.
    settle(bx::CondVar::deadlineAfter(bound_));
    std::vector<uint32_t> handles;
    for (const auto &[handle, connection] : connections_) {
        handles.push_back(handle);
    }
    for (uint32_t handle : handles) {
        auto it = connections_.find(handle);
        if (it == connections_.end() || it->second.inFlight) {
            continue;
        }
        if (it->second.capture != nullptr) {
            finishCapture(handle, kCancelled, nullptr);  // may close it (a close was waiting)
        }
        it = connections_.find(handle);
        if (it != connections_.end() && !it->second.inFlight) {
            beginClose(handle, nullptr);
        }
    }
    settle(bx::CondVar::deadlineAfter(bound_));
    for (auto &[handle, connection] : connections_) {
        // libfprint never ended a call on this device: it keeps its reference, as finalizing
        // a device with an action in flight would abort.
        debugLog("a device did not answer; it is left open");
        if (connection.capture != nullptr) {
            connection.capture->finish(kTimedOut, nullptr);
        }
        if (connection.closeAfter != nullptr) {
            connection.closeAfter->complete(kTimedOut);
        }
    }
    connections_.clear();
    {
        bx::MutexLock lock(mutex_);
        links_.clear();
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

int32_t Backend::enumerate(std::vector<std::string> &devices) {
    if (onBackendThread()) {
        return kBusy;
    }
    auto request = std::make_shared<Request>(Request::Kind::kEnumerate);
    if (!post(request)) {
        return kNotInitialized;
    }
    const int32_t status = request->wait(bound_);
    if (status == kOk) {
        devices = std::move(request->devices);
    }
    return status;
}

int32_t Backend::open(const char *device, uint32_t *connection) {
    if (onBackendThread()) {
        return kBusy;
    }
    auto request = std::make_shared<Request>(Request::Kind::kOpen);
    request->device = device;
    if (!post(request)) {
        return kNotInitialized;
    }
    const int32_t status = request->wait(bound_);
    if (status == kOk) {
        bx::MutexLock lock(request->mutex);
        *connection = request->handle;
    }
    return status;
}

int32_t Backend::close(uint32_t connection) {
    if (onBackendThread()) {
        return kBusy;
    }
    {
        bx::MutexLock lock(mutex_);
        auto it = links_.find(connection);
        if (it == links_.end()) {
            return kNoSuchDevice;
        }
        if (it->second.grab != nullptr) {
            it->second.grab->markCancelled();
        }
    }
    auto request = std::make_shared<Request>(Request::Kind::kClose);
    request->connection = connection;
    if (!post(request)) {
        return kNotInitialized;
    }
    // A grab in flight ends first (one bound), then the device closes (another).
    return request->wait(2 * bound_);
}

int32_t Backend::grab(uint32_t connection, AbsOperation *operation, AbsImage **image) {
    if (onBackendThread()) {
        return kBusy;
    }
    auto grab = std::make_shared<Grab>(operation->number);
    {
        auto request = std::make_shared<Request>(Request::Kind::kCapture);
        std::list<std::shared_ptr<Request>> cancelRequest;
        cancelRequest.push_back(std::make_shared<Request>(Request::Kind::kCancel));
        cancelRequest.front()->connection = connection;
        bx::MutexLock lock(mutex_);
        auto it = links_.find(connection);
        if (it == links_.end()) {
            return kNoSuchDevice;
        }
        Link &link = it->second;
        if (link.grab != nullptr) {
            return kBusy;
        }
        const bool cancelledEarly = link.earlyCancels.count(operation->number) != 0;
        // A remembered cancel is for the grab about to start; older ones are stale by now.
        link.earlyCancels.clear();
        if (cancelledEarly) {
            return kCancelled;
        }
        if (!accepting_) {
            return kNotInitialized;
        }
        request->connection = connection;
        request->grab = grab;
        enqueue(request);
        link.grab = grab;
        link.cancel.swap(cancelRequest);
    }

    const bool timed = operation->timeout > 0;
    const timespec deadline =
        bx::CondVar::deadlineAfter(timed ? static_cast<uint32_t>(operation->timeout) : 0u);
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
                break;
            }
        }
        if (haveMessage) {
            // No lock of ours is held here: the callback may cancel this very grab.
            if (operation->callback != nullptr) {
                operation->callback(operation, message, nullptr);
            }
        } else if (expired && !timedOut) {
            timedOut = true;
            cancel(connection, operation->number);
        }
    }
    {
        bx::MutexLock lock(mutex_);
        auto it = links_.find(connection);
        if (it != links_.end() && it->second.grab == grab) {
            it->second.grab.reset();
            it->second.cancel.clear();
        }
    }
    if (timedOut && status == kCancelled) {
        status = kTimedOut;
    }
    if (status == kOk) {
        *image = picture;
    } else if (picture != nullptr) {
        releaseRecord(picture);
    }
    return status;
}

int32_t Backend::cancel(uint32_t connection, uint32_t operationNumber) {
    bx::MutexLock lock(mutex_);
    auto it = links_.find(connection);
    if (it == links_.end()) {
        return kNoSuchDevice;
    }
    Link &link = it->second;
    if (link.grab == nullptr || link.grab->number != operationNumber) {
        link.earlyCancels.insert(operationNumber);
        return kOk;
    }
    // libfprint is told once; the repeated cancels of a stopping caller change nothing.
    if (!link.grab->markCancelled() || !accepting_ || link.cancel.empty()) {
        return kOk;
    }
    link.cancel.front()->grab = link.grab;
    queue_.splice(queue_.end(), link.cancel);
    wake();
    return kOk;
}

}  // namespace bxfprint
