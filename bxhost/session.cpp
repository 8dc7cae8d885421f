// Callbacks, shared state and signal routing of a bxhost session.
#include "bxhost/session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <cstring>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace bxhost {
namespace {

// The session the callbacks report to: set before initialize and cleared after finalize, both
// on the main thread; the plug-in's threads only read it in between.
Session *active = nullptr;

// How long a capture thread's event waits for its reader's startCapture to return.
constexpr std::chrono::seconds kStartOrderWait{2};

Report callbackEvent(Report::Kind kind, const char *id) {
    Report event;
    event.kind = kind;
    event.time = secondsSinceStart();
    event.thread = gettid();
    event.reader = id != nullptr ? id : "";
    return event;
}

std::string imagePath(const SessionConfig &config, const std::string &reader, int sequence,
                      const struct timespec &captured) {
    if (config.outFolder == "-") {
        return "-";
    }
    const auto after =
        config.numberedAfter.find(config.name.hasReader ? readerNamePart(reader) : std::string());
    const int number = sequence + (after != config.numberedAfter.end() ? after->second : 0);
    const std::string name = config.name.expand(reader, number, captured, config.format);
    return (config.outFolder == "." ? std::string() : config.outFolder + "/") + name;
}

}  // namespace

Session::Session(Driver driver, SessionConfig config)
    : driver_(driver), config_(std::move(config)) {
    if (config_.imagesPerReader > 0) {
        writer_ = std::make_unique<ImageWriter>(
            config_.format, [this](const CapturedImage &image, pid_t thread,
                                   const Status &written) { saved(image, thread, written); });
    }
    active = this;
}

Session::~Session() {
    closeWriter();
    active = nullptr;
}

int32_t Session::initialize() {
    return driver_.initialize(&Session::onPlug);
}

std::deque<Report> Session::next(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, until, [this] {
        return !events_.empty() || interruption_ != 0 || outputGone_ || !writeFailure_.empty();
    });
    std::deque<Report> taken = std::exchange(events_, {});
    queuedPixelBytes_ = 0;
    if (dropped_ > 0) {
        Report lost;
        lost.kind = Report::Kind::Dropped;
        lost.time = secondsSinceStart();
        lost.thread = gettid();
        lost.count = std::exchange(dropped_, 0);
        taken.push_back(std::move(lost));
    }
    lock.unlock();
    room_.notify_all();
    return taken;
}

void Session::stopStarting() {
    std::lock_guard<std::mutex> lock(mutex_);
    starting_ = false;
}

int Session::interruption() {
    std::lock_guard<std::mutex> lock(mutex_);
    return interruption_;
}

void Session::interrupt(int signal) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (interruption_ == 0) {
            interruption_ = signal;
        }
        released_ = true;
    }
    wake_.notify_all();
    room_.notify_all();
}

void Session::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    room_.notify_all();
}

void Session::stopping(const std::string &reader) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.insert(reader);
    }
    room_.notify_all();
}

void Session::writeFailed(const std::string &error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (writeFailure_.empty()) {
            writeFailure_ = error;
        }
        released_ = true;
    }
    wake_.notify_all();
    room_.notify_all();
}

std::string Session::writeFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeFailure_;
}

size_t Session::waitingForRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingForRoom_;
}

bool Session::outputGone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputGone_;
}

void Session::outputClosed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outputGone_ = true;
    }
    wake_.notify_all();
}

void Session::closeWriter() {
    std::unique_ptr<ImageWriter> writer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writer = std::move(writer_);
    }
    writer.reset();  // drains the queue; its Saved events land in events_
}

void Session::push(Report event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    wake_.notify_all();
}

void Session::pushFromCapture(std::unique_lock<std::mutex> &lock, Report event) {
    const size_t bytes = event.pixels != nullptr ? event.pixels->size() : 0;
    const std::string &reader = event.reader;
    if (waitsForRoomLocked(reader)) {
        ++waitingForRoom_;
        room_.wait(lock,
                   [&] { return !waitsForRoomLocked(reader) || events_.size() < kQueuedEvents; });
        --waitingForRoom_;
    }
    // A reader being stopped loses nothing of its last moments (the finger-up after its last
    // image), within a bound all the same: its capture thread ends with the stop.
    const size_t bound =
        !released_ && stopping_.count(reader) != 0 ? 2 * kQueuedEvents : kQueuedEvents;
    // watch and view drop; so do capture and record once released (nothing after a stop is
    // kept).
    if (!waitsForRoomLocked(reader) &&
        (events_.size() >= bound || queuedPixelBytes_ + bytes > kQueuedPixelBytes)) {
        ++dropped_;  // reported by next()
        return;
    }
    queuedPixelBytes_ += bytes;
    events_.push_back(std::move(event));
}

void Session::saved(const CapturedImage &image, pid_t thread, const Status &written) {
    const std::string error = written.ok() ? std::string() : written.message();
    Report event;
    event.kind = Report::Kind::Saved;
    event.time = secondsSinceStart();
    event.thread = thread;
    event.reader = image.reader;
    event.sequence = image.sequence;
    event.path = image.path;
    event.error = error;
    {
        // Never waits: the writer's events are bounded by the images it holds.
        std::lock_guard<std::mutex> lock(mutex_);
        writerImages_ -= 1;
        writerBytes_ -= image.pixels.size();
        if (!error.empty() && writeFailure_.empty()) {
            // The first failure ends the capture: no capture thread waits for a writer that
            // can no longer write.
            writeFailure_ = error;
            released_ = true;
        }
        events_.push_back(std::move(event));
    }
    wake_.notify_all();
    room_.notify_all();
}

// The plug-in's callbacks, each behind one barrier: nothing thrown (out of memory, while an event
// is copied or queued) may unwind into the plug-in's thread. The event is then lost, and said so
// on stderr with a write that allocates nothing.
namespace {
void saidLost(const char *callback) {
    constexpr char kLost[] = "bxhost: an event of the plug-in was lost (out of memory in ";
    ssize_t ignored = ::write(STDERR_FILENO, kLost, sizeof kLost - 1);
    ignored = ::write(STDERR_FILENO, callback, std::strlen(callback));
    ignored = ::write(STDERR_FILENO, ")\n", 2);
    (void)ignored;
}
}  // namespace

void Session::onPlug(const char *id, int32_t code) {
    try {
        plugEvent(id, code);
    } catch (...) {
        saidLost("the plug callback");
    }
}

void Session::onStatus(const char *id, int32_t code) {
    try {
        statusEvent(id, code);
    } catch (...) {
        saidLost("the status callback");
    }
}

void Session::onImage(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                      int32_t horizontalDpi, int32_t verticalDpi) {
    try {
        imageEvent(id, width, height, pixels, horizontalDpi, verticalDpi);
    } catch (...) {
        saidLost("the image callback");
    }
}

void Session::plugEvent(const char *id, int32_t code) {
    Session *self = active;
    Report event = callbackEvent(Report::Kind::Plug, id);
    event.code = code;
    const bool wanted =
        code == kPlugged && self->config_.startOnPlug &&
        (self->config_.onlyReader.empty() || self->config_.onlyReader == event.reader);
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        start = wanted && self->starting_ && !(self->config_.firstReaderOnly && self->startedOne_);
        self->startedOne_ = self->startedOne_ || start;
        self->events_.push_back(event);
        if (start) {
            self->startsInFlight_.insert(event.reader);
        }
    }
    self->wake_.notify_all();
    if (!start) {
        return;
    }
    // The reader is findable during its event 21, so it is started at once, without any of
    // bxhost's locks held: the capture thread's callbacks need them.
    Report started = callbackEvent(Report::Kind::Started, id);
    started.code = self->driver_.startCapture(id, &Session::onStatus, &Session::onImage, nullptr);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(std::move(started));
        self->startsInFlight_.erase(event.reader);
    }
    self->wake_.notify_all();
    self->startDone_.notify_all();
}

void Session::awaitStartLocked(std::unique_lock<std::mutex> &lock, const std::string &reader) {
    // Bounded, for a plug-in whose startCapture waited for its own capture thread's callback:
    // past the bound that event is queued out of order rather than never.
    startDone_.wait_for(lock, kStartOrderWait, [&] { return startsInFlight_.count(reader) == 0; });
}

void Session::statusEvent(const char *id, int32_t code) {
    Session *self = active;
    Report event = callbackEvent(Report::Kind::Status, id);
    event.code = code;
    {
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->awaitStartLocked(lock, event.reader);
        self->pushFromCapture(lock, std::move(event));
    }
    self->wake_.notify_all();
}

void Session::imageEvent(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                         int32_t horizontalDpi, int32_t verticalDpi) {
    Session *self = active;
    Report event = callbackEvent(Report::Kind::Image, id);
    event.width = width;
    event.height = height;
    event.horizontalDpi = horizontalDpi;
    event.verticalDpi = verticalDpi;
    const bool usable = pixels != nullptr && width > 0 && height > 0;
    struct timespec captured {};
    clock_gettime(CLOCK_REALTIME, &captured);
    event.captured = captured;
    if (self->config_.keepPixels && usable) {
        // A copy, as for the writer: the pixels are valid only during this call. Out of memory
        // loses this image's pixels only, never the event.
        try {
            event.pixels = std::make_shared<const std::vector<unsigned char>>(
                pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height));
        } catch (...) {
            event.pixels = nullptr;
        }
    }
    if (self->config_.imageSink && usable) {
        self->config_.imageSink(event, pixels);
    }
    // The pixels are valid only during this call: the writer gets a copy, made before the lock
    // is taken, and encodes it on its own thread so that the capture thread goes straight back
    // to grabbing.
    CapturedImage image;
    const bool saving = self->writer_ != nullptr && usable;
    if (saving) {
        image.reader = event.reader;
        image.width = width;
        image.height = height;
        image.horizontalDpi = horizontalDpi;
        image.verticalDpi = verticalDpi;
        image.pixels.assign(pixels,
                            pixels + static_cast<size_t>(width) * static_cast<size_t>(height));
        image.captured = captured;
    }
    {
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->awaitStartLocked(lock, event.reader);
        if (saving && self->imagesKept_[event.reader] < self->config_.imagesPerReader) {
            // The writer or the main thread is behind: this capture thread waits (nothing is
            // lost) until it has written an image, or release() gives up saving. Both are
            // waited for at once, so that the image's event is queued before its Saved event.
            const size_t bytes = image.pixels.size();
            ++self->waitingForRoom_;
            self->room_.wait(lock, [&] {
                const bool writerRoom =
                    self->writerImages_ == 0 || (self->writerImages_ < kWriterImages &&
                                                 self->writerBytes_ + bytes <= kWriterBytes);
                return !self->waitsForRoomLocked(event.reader) ||
                       (writerRoom && self->events_.size() < kQueuedEvents);
            });
            --self->waitingForRoom_;
            // Released or stopped: nothing of this capture is kept any more.
            if (self->waitsForRoomLocked(event.reader)) {
                event.sequence = ++self->imagesKept_[event.reader];
                image.sequence = event.sequence;
                image.path = imagePath(self->config_, event.reader, event.sequence, captured);
                self->writerImages_ += 1;
                self->writerBytes_ += bytes;
                // Handed over under the lock, so that the writer's count and its queue agree.
                self->writer_->push(std::move(image));
            }
        }
        self->pushFromCapture(lock, std::move(event));
    }
    self->wake_.notify_all();
}

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

SignalWatcher::SignalWatcher() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Broken output pipes are reported as write errors, so that bxhost still finalizes.
    signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { run(); });
}

void SignalWatcher::leaveBy(std::chrono::steady_clock::time_point when, int code, std::string why) {
    std::lock_guard<std::mutex> lock(mutex_);
    leaving_ = true;
    leaveAt_ = when;
    leaveCode_ = code;
    leaveWhy_ = std::move(why);
}

void SignalWatcher::leaveIfCalling(const std::string &why, int code) {
    const std::string call = CallsInFlight::oldest();
    if (call.empty()) {
        return;
    }
    // The main thread is inside that call, not writing: its output so far goes out whole.
    std::fflush(stdout);
    std::fprintf(stderr, "bxhost: %s has not returned %s: leaving without it\n", call.c_str(),
                 why.c_str());
    _exit(code);
}

SignalWatcher::~SignalWatcher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    // Aimed at the watcher alone, which takes it from sigwait and sees closing_.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void SignalWatcher::attach(Session *session) {
    int pending = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session_ = session;
        pending = pending_;
    }
    if (session != nullptr && pending != 0) {
        session->interrupt(pending);
    }
}

void SignalWatcher::run() {
    using namespace std::chrono;
    const sigset_t set = stopSignals();
    for (;;) {
        bool armed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            armed = pending_ != 0 || leaving_;
        }
        // Ticks while a bound is armed, so that it is kept to within a tenth of a second; else
        // a wake-up a second, which is how soon a bound armed meanwhile is seen.
        const timespec tick = armed ? timespec{0, 100'000'000} : timespec{1, 0};
        const int signal = sigtimedwait(&set, nullptr, &tick);
        // The session is told with mutex_ held, so that attach(nullptr) really detaches it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            return;
        }
        const auto now = steady_clock::now();
        if (signal > 0 && pending_ != 0) {
            // A second Ctrl-C: the user no longer wants to wait for a clean stop.
            std::fputs("bxhost: interrupted again, exiting at once\n", stderr);
            _exit(128 + signal);
        }
        if (signal > 0) {
            pending_ = signal;
            signalled_ = now;
            if (session_ != nullptr) {
                session_->interrupt(signal);
            }
        }
        if (pending_ != 0 && now >= signalled_ + kEndingCallBound) {
            leaveIfCalling(
                "within " + std::to_string(kEndingCallBound.count()) + " ms of the interruption",
                128 + pending_);
        }
        if (leaving_ && now >= leaveAt_) {
            leaveIfCalling(leaveWhy_, leaveCode_);
        }
    }
}

OutputWatcher::OutputWatcher(Session &session) {
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        return;  // no watcher: a closed output is then noticed at the next write
    }
    thread_ = std::thread([this, &session] { run(session); });
}

OutputWatcher::~OutputWatcher() {
    if (stop_[1] >= 0) {
        close(stop_[1]);  // the read end polls as POLLHUP: the thread ends
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (stop_[0] >= 0) {
        close(stop_[0]);
    }
}

void OutputWatcher::run(Session &session) {
    pollfd watched[2] = {{STDOUT_FILENO, 0, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        // POLLNVAL: no standard output at all, which writes report; only a reader gone counts.
        if ((watched[0].revents & (POLLERR | POLLHUP)) != 0) {
            session.outputClosed();
            return;
        }
    }
}

std::chrono::milliseconds endingCallBoundFromEnvironment() {
    const char *text = std::getenv("BXHOST_ENDING_BOUND_MS");
    if (text != nullptr && *text != '\0') {
        char *end = nullptr;
        const long long ms = std::strtoll(text, &end, 10);
        if (*end == '\0' && ms >= 1 && ms <= 600000) {
            return std::chrono::milliseconds(ms);
        }
    }
    return std::chrono::milliseconds(750);
}

}  // namespace bxhost
