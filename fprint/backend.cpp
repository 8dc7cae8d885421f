// The backend thread: everything that touches libfprint runs here, dispatched from GLib's default
// main context, because libfprint makes progress only while that context is iterated.
#include "fprint/backend.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void onLog(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer) {
    if (verbose.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "bsapi-fprint: %s: %s\n", domain != nullptr ? domain : "-", message);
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

bool hasProperty(gpointer object, const char *name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// Where a USB reader sits on the bus, when libfprint tells (its GUsbDevice's platform id).
std::string usbLocation(FpDevice *device) {
    if (!hasProperty(device, "fpi-usb-device")) {
        return {};
    }
    GObject *usb = nullptr;
    g_object_get(device, "fpi-usb-device", &usb, nullptr);
    if (usb == nullptr) {
        return {};
    }
    std::string location;
    if (hasProperty(usb, "platform-id")) {
        gchar *id = nullptr;
        g_object_get(usb, "platform-id", &id, nullptr);
        location = clean(id, 200);
        g_free(id);
    }
    g_object_unref(usb);
    return location;
}

bool isRemoved(FpDevice *device) {
    gboolean removed = FALSE;
    g_object_get(device, "removed", &removed, nullptr);
    return removed != FALSE;
}

struct DeviceCall {
    Backend *backend;
    uint32_t handle;
    std::shared_ptr<Request> request;
    FpDevice *device;  // kOpen: a reference held until the callback
};

// Routes a device's finger-status notifications to its connection.
struct StatusRoute {
    Backend *backend;
    uint32_t handle;
};

}  // namespace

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

Grab::Grab(uint32_t operationNumber) : number(operationNumber), cancellable(g_cancellable_new()) {}

Grab::~Grab() {
    g_object_unref(cancellable);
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

void Request::complete(int32_t result, uint32_t connectionHandle) {
    bx::MutexLock lock(mutex);
    done = true;
    status = result;
    handle = connectionHandle;
    changed.notifyAll();
}

int32_t Request::wait() {
    bx::MutexLock lock(mutex);
    while (!done) {
        changed.wait(mutex);
    }
    return status;
}

Backend::Backend() : context_(g_main_context_default()) {}

Backend::~Backend() = default;

int32_t Backend::start() {
    installLogHandlers();
    thread_ = std::thread([this] { run(); });
    {
        bx::MutexLock lock(mutex_);
        while (!threadReady_) {
            started_.wait(mutex_);
        }
    }
    auto request = std::make_shared<Request>(Request::Kind::kStart);
    if (!post(request) || request->wait() != kOk) {
        stop();
        return kFailed;
    }
    return kOk;
}

void Backend::stop() {
    auto request = std::make_shared<Request>(Request::Kind::kShutdown);
    if (post(request)) {
        request->wait();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    removeLogHandlers();
}

void Backend::run() {
    // Owning the default context keeps every libfprint callback on this thread. When the host
    // already runs a loop on it, that loop dispatches our sources instead.
    const bool owner = g_main_context_acquire(context_) != FALSE;
    if (owner) {
        loop_ = g_main_loop_new(context_, FALSE);
    } else {
        debugLog("the default main context belongs to the host; its loop runs the backend");
    }
    {
        bx::MutexLock lock(mutex_);
        threadReady_ = true;
        started_.notifyAll();
    }
    if (!owner) {
        return;
    }
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_release(context_);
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
    if (!idleScheduled_) {
        // One idle source drains the whole queue; attaching it wakes whoever runs the context.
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
    static_cast<Backend *>(self)->drain();
    return G_SOURCE_REMOVE;
}

void Backend::drain() {
    for (;;) {
        std::shared_ptr<Request> request;
        {
            bx::MutexLock lock(mutex_);
            if (queue_.empty()) {
                idleScheduled_ = false;
                return;
            }
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        if (request->kind == Request::Kind::kShutdown && !shuttingDown_) {
            // Once the shutdown is complete the caller may delete this object: touch nothing.
            shutdown(request);
            return;
        }
        handle(request);
    }
}

void Backend::handle(const std::shared_ptr<Request> &request) {
    if (shuttingDown_ && request->kind != Request::Kind::kShutdown) {
        refuse(request);
        return;
    }
    switch (request->kind) {
        case Request::Kind::kStart:
            startContext(request);
            break;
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
        case Request::Kind::kCancel:
            g_cancellable_cancel(request->grab->cancellable);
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

void Backend::startContext(const std::shared_ptr<Request> &request) {
    fp_ = fp_context_new();
    if (fp_ == nullptr) {
        request->complete(kFailed);
        return;
    }
    g_signal_connect_swapped(
        fp_, "device-added",
        G_CALLBACK(+[](Backend *self, FpDevice *device) { self->deviceAdded(device); }), this);
    g_signal_connect_swapped(
        fp_, "device-removed",
        G_CALLBACK(+[](Backend *self, FpDevice *device) { self->deviceRemoved(device); }), this);
    // Probes every driver; iterates this context until the devices present now are added.
    fp_context_enumerate(fp_);
    request->complete(kOk);
}

std::string Backend::deviceName(FpDevice *device) {
    // The driver, where it sits on the bus when known, and a serial unique in this context:
    // libfprint's own device id is not unique (its virtual devices all say "0").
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
    Attached entry{FP_DEVICE(g_object_ref(device)), deviceName(device)};
    debugLog("device added: %s (%s)", entry.name.c_str(), fp_device_get_name(device));
    attached_.push_back(std::move(entry));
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

void Backend::listDevices(const std::shared_ptr<Request> &request) {
    for (const Attached &a : attached_) {
        // A device unplugged while open stays in the context until it is closed.
        if (fp_device_has_feature(a.device, FP_DEVICE_FEATURE_CAPTURE) && !isRemoved(a.device)) {
            request->devices.push_back(a.name);
        }
    }
    request->complete(kOk);
}

void Backend::openDevice(const std::shared_ptr<Request> &request) {
    auto it = std::find_if(attached_.begin(), attached_.end(),
                           [&](const Attached &a) { return a.name == request->device; });
    if (it == attached_.end() || isRemoved(it->device) ||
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
    ++pendingCalls_;
    auto *call = new DeviceCall{this, 0, request, FP_DEVICE(g_object_ref(it->device))};
    fp_device_open(it->device, nullptr, &Backend::onOpened, call);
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
    Connection &connection = self->connections_[handle];
    connection.device = call->device;
    connection.lastStatus = fp_device_get_finger_status(call->device);
    connection.statusHandler = g_signal_connect_data(
        call->device, "notify::finger-status",
        G_CALLBACK(+[](GObject *, GParamSpec *, gpointer route) {
            auto *r = static_cast<StatusRoute *>(route);
            r->backend->fingerStatusChanged(r->handle);
        }),
        new StatusRoute{self, handle},
        +[](gpointer route, GClosure *) { delete static_cast<StatusRoute *>(route); },
        GConnectFlags(0));
    {
        bx::MutexLock lock(self->mutex_);
        self->links_[handle];
    }
    call->request->complete(kOk, handle);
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
        g_cancellable_cancel(it->second.capture->cancellable);
        return;
    }
    beginClose(request->connection, request);
}

void Backend::beginClose(uint32_t handle, const std::shared_ptr<Request> &request) {
    Connection &connection = connections_[handle];
    if (connection.statusHandler != 0) {
        g_signal_handler_disconnect(connection.device, connection.statusHandler);
        connection.statusHandler = 0;
    }
    ++pendingCalls_;
    fp_device_close(connection.device, nullptr, &Backend::onClosed,
                    new DeviceCall{this, handle, request, nullptr});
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
    if (g_cancellable_is_cancelled(grab->cancellable)) {
        grab->finish(kCancelled, nullptr);
        return;
    }
    it->second.capture = grab;
    ++pendingCalls_;
    // A press sensor waits for the finger; libfprint has no capture that does not wait.
    fp_device_capture(it->second.device, TRUE, grab->cancellable, &Backend::onCaptured,
                      new DeviceCall{this, handle, nullptr, nullptr});
}

void Backend::onCaptured(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<DeviceCall> call(static_cast<DeviceCall *>(data));
    Backend *self = call->backend;
    --self->pendingCalls_;
    GError *error = nullptr;
    FpImage *image = fp_device_capture_finish(FP_DEVICE(source), result, &error);
    self->captured(call->handle, image, error);
    if (image != nullptr) {
        g_object_unref(image);
    }
    g_clear_error(&error);
}

void Backend::captured(uint32_t handle, FpImage *image, GError *error) {
    auto it = connections_.find(handle);
    if (it == connections_.end() || it->second.capture == nullptr) {
        return;
    }
    const std::shared_ptr<Grab> grab = it->second.capture;
    if (image != nullptr) {
        AbsImage *record = nullptr;
        const int32_t status = makeImage(image, &record);
        finishCapture(handle, status, record);
        return;
    }
    debugLog("capture: %s", error != nullptr ? error->message : "no image");
    // libfprint rejects images it finds no minutiae in; the finger just goes on again.
    if (error != nullptr && error->domain == FP_DEVICE_RETRY &&
        !g_cancellable_is_cancelled(grab->cancellable) && !shuttingDown_ &&
        it->second.closeAfter == nullptr) {
        grab->post(kMessageRetry);
        it->second.capture.reset();
        startCapture(handle, grab);
        return;
    }
    finishCapture(handle, statusOf(error), nullptr);
}

void Backend::finishCapture(uint32_t handle, int32_t status, AbsImage *image) {
    Connection &connection = connections_[handle];
    std::shared_ptr<Grab> grab = std::move(connection.capture);
    connection.capture.reset();
    if (grab != nullptr) {
        grab->finish(status, image);
    } else if (image != nullptr) {
        releaseRecord(image);
    }
    if (connection.closeAfter != nullptr) {
        std::shared_ptr<Request> request = std::move(connection.closeAfter);
        beginClose(handle, request);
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

void Backend::settle() {
    while (pendingCalls_ > 0) {
        g_main_context_iteration(context_, TRUE);
    }
}

void Backend::shutdown(const std::shared_ptr<Request> &request) {
    shuttingDown_ = true;
    std::deque<std::shared_ptr<Request>> rest;
    {
        bx::MutexLock lock(mutex_);
        accepting_ = false;
        rest.swap(queue_);
    }
    for (const auto &r : rest) {
        refuse(r);
    }
    for (auto &[handle, connection] : connections_) {
        if (connection.capture != nullptr) {
            g_cancellable_cancel(connection.capture->cancellable);
        }
    }
    // Nested iterations: the callbacks of the calls in flight come through this same context.
    settle();
    std::vector<uint32_t> open;
    for (auto &[handle, connection] : connections_) {
        if (connection.capture != nullptr) {
            finishCapture(handle, kCancelled, nullptr);
        }
        open.push_back(handle);
    }
    for (uint32_t handle : open) {
        if (connections_.count(handle) != 0) {
            beginClose(handle, nullptr);
        }
    }
    settle();
    for (auto &[handle, connection] : connections_) {
        g_object_unref(connection.device);
    }
    connections_.clear();
    {
        bx::MutexLock lock(mutex_);
        links_.clear();
    }
    if (fp_ != nullptr) {
        g_signal_handlers_disconnect_by_data(fp_, this);
        for (Attached &a : attached_) {
            g_object_unref(a.device);
        }
        attached_.clear();
        g_object_unref(fp_);
        fp_ = nullptr;
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    if (loop_ != nullptr) {
        g_main_loop_quit(loop_);
    }
    request->complete(kOk);
}

bool Backend::mayWait() const {
    // The thread dispatching the default context would wait for itself.
    return g_main_context_is_owner(context_) == FALSE;
}

int32_t Backend::enumerate(std::vector<std::string> &devices) {
    if (!mayWait()) {
        return kBusy;
    }
    auto request = std::make_shared<Request>(Request::Kind::kEnumerate);
    if (!post(request)) {
        return kNotInitialized;
    }
    const int32_t status = request->wait();
    if (status == kOk) {
        devices = std::move(request->devices);
    }
    return status;
}

int32_t Backend::open(const char *device, uint32_t *connection) {
    if (!mayWait()) {
        return kBusy;
    }
    auto request = std::make_shared<Request>(Request::Kind::kOpen);
    request->device = device;
    if (!post(request)) {
        return kNotInitialized;
    }
    const int32_t status = request->wait();
    if (status == kOk) {
        bx::MutexLock lock(request->mutex);
        *connection = request->handle;
    }
    return status;
}

int32_t Backend::close(uint32_t connection) {
    if (!mayWait()) {
        return kBusy;
    }
    {
        bx::MutexLock lock(mutex_);
        if (links_.count(connection) == 0) {
            return kNoSuchDevice;
        }
    }
    auto request = std::make_shared<Request>(Request::Kind::kClose);
    request->connection = connection;
    if (!post(request)) {
        return kNotInitialized;
    }
    return request->wait();
}

int32_t Backend::grab(uint32_t connection, AbsOperation *operation, AbsImage **image) {
    if (!mayWait()) {
        return kBusy;
    }
    auto grab = std::make_shared<Grab>(operation->number);
    {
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
        auto request = std::make_shared<Request>(Request::Kind::kCapture);
        request->connection = connection;
        request->grab = grab;
        link.grab = grab;
        if (!accepting_) {
            link.grab.reset();
            return kNotInitialized;
        }
        enqueue(request);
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
        {
            bx::MutexLock lock(grab->mutex);
            while (grab->messages.empty() && !grab->done) {
                if (timed && !timedOut) {
                    if (!grab->changed.waitUntil(grab->mutex, deadline) &&
                        bx::CondVar::passed(deadline)) {
                        break;
                    }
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
            }
        }
        if (haveMessage) {
            // No lock of ours is held here: the callback may cancel this very grab.
            if (operation->callback != nullptr) {
                operation->callback(operation, message, nullptr);
            }
        } else if (!timedOut) {
            timedOut = true;
            cancel(connection, operation->number);
        }
    }
    {
        bx::MutexLock lock(mutex_);
        auto it = links_.find(connection);
        if (it != links_.end() && it->second.grab == grab) {
            it->second.grab.reset();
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
    if (!accepting_) {
        return kOk;
    }
    auto request = std::make_shared<Request>(Request::Kind::kCancel);
    request->grab = link.grab;
    enqueue(request);
    return kOk;
}

}  // namespace bxfprint
