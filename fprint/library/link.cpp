// Runs in the host's process (libbsapi.so).
// The library's side of one helper: requests written under one lock, replies read by the calls
// waiting for them (one at a time, each for all), and a death that ends all of them at once.
#include "fprint/library/link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

#include "fprint/wire/helper_exit.h"
#include "fprint/wire/records.h"
#include "fprint/wire/status.h"
#include "threads/invariant.h"

namespace bxfprint {
namespace {

// What call() reports when the helper is gone, apart from any status the helper itself sends.
constexpr int32_t kGone = INT32_MIN;

// A helper with calls in flight that has been silent this long is asked whether it still runs.
constexpr uint32_t kPingAfterMs = 1000;

// Which replies answer which request.
bool answers(uint32_t request, uint32_t reply) {
    switch (request) {
        case wire::kEnumerate:
            return reply == wire::kDevices || reply == wire::kStatus;  // kStatus: it failed
        case wire::kOpen:
        case wire::kClose:
            return reply == wire::kStatus;
        case wire::kGrab:
            return reply == wire::kProgress || reply == wire::kImage || reply == wire::kGrabEnd;
        default:
            return false;
    }
}

// A request as the library's messages name it.
const char *requestName(uint32_t type) {
    switch (type) {
        case wire::kEnumerate:
            return "an enumeration";
        case wire::kOpen:
            return "an open";
        case wire::kClose:
            return "a close";
        default:
            return "a request";
    }
}

}  // namespace

// A call waiting for the helper. Every field after the constants is guarded by the link's
// mutex_ (the analysis cannot name another object's mutex here).
struct HelperLink::Pending {
    Pending(uint32_t i, uint32_t r, uint32_t c, uint32_t n)
        : id(i), request(r), handle(c), number(n) {}
    ~Pending() {
        if (image != nullptr) {
            releaseRecord(image);
        }
    }
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;

    const uint32_t id;
    const uint32_t request;
    const uint32_t handle;  // the helper's connection (kClose, kGrab, kCancel)
    const uint32_t number;  // kGrab: the operation number

    bool done = false;
    int32_t status = kFailed;
    uint32_t value = 0;
    std::vector<std::string> devices;
    AbsImage *image = nullptr;
    std::deque<uint32_t> progress;  // kGrab: messages not yet passed to the callback
    bool cancelled = false;         // kGrab: from now on its wait is bounded
    timespec cancelDeadline{};
};

HelperLink::HelperLink(uint32_t number, Bounds bounds, std::string role,
                       std::function<void(bool)> onDeath)
    : number_(number), bounds_(bounds), role_(std::move(role)), onDeath_(std::move(onDeath)) {}

HelperLink::~HelperLink() {
    end(false);
}

bool HelperLink::isStep(State from, State to) {
    switch (to) {
        case State::kSpoken:
            return from == State::kSpawning;
        case State::kRunning:
            return from == State::kSpawning || from == State::kSpoken;
        case State::kEnding:
            return from == State::kRunning;
        case State::kDying:
            return from < State::kDying;
        case State::kDead:
            return from == State::kDying;
        case State::kReaping:
            return from == State::kDead;
        case State::kEnded:
            return from == State::kReaping;
        case State::kSpawning:
            return false;
    }
    return false;
}

void HelperLink::moveTo(State to) {
    if (!bx::invariant(isStep(state_, to), "a helper link moves only along its steps")) {
        return;  // release build: the step is refused, the state stays as it was
    }
    state_ = to;
    changed_.notifyAll();
}

void HelperLink::settleDeath() {
    // The teller (giveUp) takes no lock but the supervisor's, which nobody holds across a wait.
    changed_.waitFor(mutex_, bounds_.alive,
                     [this]() BX_REQUIRES(mutex_) { return state_ != State::kDying; });
}

int32_t HelperLink::start(const std::string &path, const char *which) {
    const int error = path.empty() ? ENOENT : spawnHelper(path, which, &child_);
    if (error != 0) {
        {
            bx::MutexLock lock(mutex_);
            moveTo(State::kDying);  // nothing to signal, nobody to tell: it never ran
            moveTo(State::kDead);
        }
        std::fprintf(stderr, "libbsapi (fprint): %s could not be started from %s: %s\n",
                     role_.c_str(),
                     path.empty() ? "(no path: the library's own file is unknown)" : path.c_str(),
                     strerrordesc_np(error));
        return kFailed;
    }
    // Ours never blocks: a helper that stops reading cannot hold a caller beyond its bound.
    fcntl(child_.socket, F_SETFL, fcntl(child_.socket, F_GETFL) | O_NONBLOCK);
    pingDue_ = bx::CondVar::deadlineAfter(kPingAfterMs);
    try {
        receiver_ = std::thread([this] { receive(); });
    } catch (...) {
        die("could not be watched: no thread to read it");
        end(false);
        throw;
    }
    int32_t status = kOk;
    bool spoke = false;
    bool answered = false;
    {
        bx::MutexLock lock(mutex_);
        // Its first word comes before it loads libfprint: a helper that cannot even say that is
        // given up on within seconds.
        spoke = changed_.waitFor(mutex_, bounds_.start, [this]() BX_REQUIRES(mutex_) {
            return state_ != State::kSpawning && state_ != State::kDying;
        });
        // Then its start enumerates the readers: one device wait, handed to GLib's owner.
        answered =
            spoke && changed_.waitFor(mutex_, bounds_.replyWithin(2), [this]() BX_REQUIRES(mutex_) {
                return state_ != State::kSpoken && state_ != State::kDying;
            });
        if (!answered) {
            status = kTimedOut;
        } else if (state_ >= State::kDead) {
            status = kFailed;
        } else {
            status = hello_;
        }
    }
    if (!spoke) {
        die("said nothing within %u ms of its start (BXFPRINT_START_BOUND_MS)", bounds_.start);
    } else if (!answered) {
        die("did not say hello within %u ms (its start enumerates the readers: "
            "2 x BXFPRINT_DEVICE_BOUND_MS + BXFPRINT_HELPER_BOUND_MS)",
            bounds_.replyWithin(2));
    } else if (status != kOk) {
        die("its start failed (status %d)", status);
    }
    if (status != kOk) {
        end(false);
    }
    return status;
}

void HelperLink::end(bool gracefully) {
    bool asking = false;
    {
        bx::MutexLock lock(mutex_);
        if (state_ >= State::kReaping) {
            return;
        }
        // Watched as ending before the request goes out: its exit is then no fault.
        asking = gracefully && state_ == State::kRunning;
        if (asking) {
            moveTo(State::kEnding);
        }
    }
    // A helper that takes no shutdown is already on its way out: it is ended below all the same.
    if (asking && send(wire::kShutdown, 0, nullptr, 0)) {
        // The helper cancels its grabs (one bound), closes its devices (another) and drops its
        // context (a third), then exits: its exit (its pidfd) or its socket's end is our sign.
        // Meanwhile it still answers pings, so a helper that stops answering is killed sooner.
        bool exited = false;
        {
            bx::MutexLock lock(mutex_);
            const timespec deadline = bx::CondVar::deadlineAfter(bounds_.replyWithin(3));
            // Read here too: the end may be asked from inside a grab's progress callback, whose
            // grab is in flight, and no other thread then reads.
            exited = readUntil(&deadline,
                               [this]() BX_REQUIRES(mutex_) { return state_ >= State::kDead; });
        }
        if (!exited) {
            die("did not end within %u ms of being asked to "
                "(3 x BXFPRINT_DEVICE_BOUND_MS + BXFPRINT_HELPER_BOUND_MS)",
                bounds_.replyWithin(3));
        }
    }
    retire();
    {
        bx::MutexLock lock(mutex_);
        settleDeath();
        moveTo(State::kReaping);  // from here on no signal: the pid is about to be reaped
        // A call still reading meets the shut socket at once; nothing is closed under it.
        changed_.waitFor(mutex_, bounds_.alive, [this]() BX_REQUIRES(mutex_) { return !reading_; });
    }
    if (receiver_.joinable()) {
        receiver_.join();
    }
    const pid_t pid = child_.pid;
    int waitStatus = 0;
    const bool reaped = reapChild(child_, bounds_.alive, &waitStatus);
    if (pid > 0) {
        tell(pid, waitStatus, reaped);
    }
    // Under the write lock: a host thread still sending to this helper meets -1 (and fails),
    // never a number the host has reused meanwhile.
    {
        bx::MutexLock lock(writeMutex_);
        if (child_.socket >= 0) {
            ::close(child_.socket);
            child_.socket = -1;
        }
    }
    bx::MutexLock lock(mutex_);
    moveTo(State::kEnded);
}

bool HelperLink::dead() {
    bx::MutexLock lock(mutex_);
    return state_ >= State::kDying;
}

uint64_t HelperLink::lifetimeMs() {
    bx::MutexLock lock(mutex_);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (startedAt_.tv_sec == 0 && startedAt_.tv_nsec == 0) {
        return 0;
    }
    return millisecondsBetween(startedAt_, state_ >= State::kDying ? diedAt_ : now);
}

void HelperLink::die(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    giveUp(true, format, arguments);
    va_end(arguments);
}

void HelperLink::retire() {
    va_list none{};
    giveUp(false, "", none);
}

void HelperLink::tell(pid_t pid, int waitStatus, bool reaped) {
    bool fault = false;
    char why[sizeof why_];
    {
        bx::MutexLock lock(mutex_);
        fault = fault_;
        std::memcpy(why, why_, sizeof why);
    }
    if (!fault) {
        // The library ended it: only a helper that failed to let go of libfprint tells.
        if (reaped && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 0) {
            std::fprintf(stderr,
                         "libbsapi (fprint): %s (pid %d) exited with status %d when ended\n",
                         role_.c_str(), static_cast<int>(pid), WEXITSTATUS(waitStatus));
        }
        return;
    }
    char ending[128] = "";
    if (!reaped) {
        std::snprintf(ending, sizeof ending, "; it could not be reaped");
    } else if (WIFEXITED(waitStatus)) {
        const int code = WEXITSTATUS(waitStatus);
        const char *meaning = code == kExitFailed       ? ": it failed"
                              : code == kExitBadRequest ? ": a request it could not read"
                              : code == kExitRestart    ? ": libfprint left its reader unusable, a "
                                                          "new helper serves it"
                              : code == kExitSandbox    ? ": it could not enter its sandbox"
                                                        : "";
        std::snprintf(ending, sizeof ending, "; it exited with status %d%s", code, meaning);
    } else if (WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) != SIGKILL) {
        // SIGSYS comes from the helper's system-call filter (helper/sandbox_seccomp.cpp).
        std::snprintf(ending, sizeof ending, "; it was ended by signal %d (%s)%s",
                      WTERMSIG(waitStatus), sigdescr_np(WTERMSIG(waitStatus)),
                      WTERMSIG(waitStatus) == SIGSYS ? ": its sandbox refused a system call" : "");
    } else if (WIFSIGNALED(waitStatus)) {
        std::snprintf(ending, sizeof ending, "; it was killed");
    }
    std::fprintf(stderr, "libbsapi (fprint): %s (pid %d) %s%s\n", role_.c_str(),
                 static_cast<int>(pid), why, ending);
}

void HelperLink::ended(const char *how) {
    bool asked = false;
    {
        bx::MutexLock lock(mutex_);
        asked = state_ == State::kEnding;
    }
    if (asked) {
        retire();  // it was asked to end, and did
    } else {
        die("%s", how);
    }
}

void HelperLink::giveUp(bool fault, const char *format, va_list arguments) {
    {
        bx::MutexLock lock(mutex_);
        if (state_ >= State::kDying) {
            return;
        }
        moveTo(State::kDying);
        fault_ = fault;
        if (fault) {
            std::vsnprintf(why_, sizeof why_, format, arguments);
        }
        clock_gettime(CLOCK_MONOTONIC, &diedAt_);
        // Under the lock and before Reaping: end() reaps only after it took the pid over, so
        // this signal can never reach a process that merely reuses the number.
        killChild(child_);
        if (child_.socket >= 0) {
            // Wakes the receiving thread; the descriptor itself is closed by end(), after it ends.
            shutdown(child_.socket, SHUT_RDWR);
        }
    }
    // The supervisor learns of the death before any call fails of it: a caller that sees its
    // call fail finds the reader already listed under its new string.
    if (onDeath_) {
        onDeath_(fault);
    }
    bx::MutexLock lock(mutex_);
    moveTo(State::kDead);
}

bool HelperLink::send(uint32_t type, uint32_t id, const void *payload, size_t length) {
    unsigned char frame[sizeof(wire::Header) + wire::kMaxDeviceString];
    if (length > wire::kMaxDeviceString) {
        return false;
    }
    const wire::Header header{type, id, static_cast<uint32_t>(length)};
    std::memcpy(frame, &header, sizeof header);
    if (length > 0) {
        std::memcpy(frame + sizeof header, payload, length);
    }
    size_t sent = 0;
    const size_t total = sizeof header + length;
    const timespec deadline = bx::CondVar::deadlineAfter(bounds_.alive);
    bx::MutexLock lock(writeMutex_);
    while (sent < total) {
        // MSG_NOSIGNAL: a helper that is gone must not raise SIGPIPE in the host.
        const ssize_t n = ::send(child_.socket, frame + sent, total - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int64_t left = millisecondsUntil(deadline);
            pollfd room{child_.socket, POLLOUT, 0};
            if (left > 0 && poll(&room, 1, static_cast<int>(left)) >= 0) {
                continue;
            }
        }
        return false;
    }
    return true;
}

std::shared_ptr<HelperLink::Pending> HelperLink::await(uint32_t request, uint32_t handle,
                                                       uint32_t number) {
    bx::MutexLock lock(mutex_);
    if (!serving()) {
        settleDeath();
        return nullptr;
    }
    uint32_t id = nextId_++;
    if (id == 0) {
        id = nextId_++;
    }
    auto pending = std::make_shared<Pending>(id, request, handle, number);
    pending_.emplace(id, pending);
    return pending;
}

void HelperLink::forget(const std::shared_ptr<Pending> &pending) {
    bx::MutexLock lock(mutex_);
    pending_.erase(pending->id);
    changed_.notifyAll();  // the receiving thread reads again once no call is in flight
}

int32_t HelperLink::call(uint32_t type, const void *payload, size_t length, uint32_t handle,
                         uint32_t waits, std::shared_ptr<Pending> *out) {
    const uint32_t boundMs = bounds_.replyWithin(waits);
    auto pending = await(type, handle, 0);
    if (pending == nullptr) {
        return kGone;
    }
    if (!send(type, pending->id, payload, length)) {
        die("does not take requests (its socket is full or closed)");
        forget(pending);
        return kGone;
    }
    int32_t status = kGone;
    bool answered = false;
    {
        bx::MutexLock lock(mutex_);
        const timespec deadline = bx::CondVar::deadlineAfter(boundMs);
        answered = readUntil(&deadline, [&]() BX_REQUIRES(mutex_) {
            return pending->done || state_ >= State::kDead;
        });
        if (pending->done) {
            status = pending->status;
        }
    }
    if (!answered) {
        die("did not answer %s within %u ms (%s)", requestName(type), boundMs,
            waits == 1 ? "BXFPRINT_DEVICE_BOUND_MS + BXFPRINT_HELPER_BOUND_MS"
                       : "2 x BXFPRINT_DEVICE_BOUND_MS + BXFPRINT_HELPER_BOUND_MS");
        status = kTimedOut;
    }
    forget(pending);
    *out = std::move(pending);
    return status;
}

int32_t HelperLink::enumerate(std::vector<std::string> &devices) {
    std::shared_ptr<Pending> pending;
    const int32_t status = call(wire::kEnumerate, nullptr, 0, 0, 1, &pending);
    if (status == kOk) {
        bx::MutexLock lock(mutex_);
        devices = std::move(pending->devices);
    }
    return status == kGone ? kRemoved : status;
}

int32_t HelperLink::open(const std::string &device, uint32_t *handle) {
    if (device.empty() || device.size() > wire::kMaxDeviceString) {
        return kNoSuchDevice;
    }
    std::shared_ptr<Pending> pending;
    const int32_t status = call(wire::kOpen, device.data(), device.size(), 0, 1, &pending);
    if (status == kOk) {
        bx::MutexLock lock(mutex_);
        *handle = pending->value;
    }
    return status == kGone ? kRemoved : status;
}

int32_t HelperLink::close(uint32_t handle) {
    std::shared_ptr<Pending> pending;
    // A grab in flight ends first (one bound), then the device closes (another).
    const int32_t status = call(wire::kClose, &handle, sizeof handle, handle, 2, &pending);
    // The helper is gone, and with it everything it had open.
    return status == kGone ? kOk : status;
}

int32_t HelperLink::cancel(uint32_t handle, uint32_t operationNumber) {
    {
        bx::MutexLock lock(mutex_);
        if (!serving()) {
            return kOk;  // a helper that is gone has no grab left to stop
        }
        for (auto &[id, pending] : pending_) {
            if (pending->request == wire::kGrab && pending->handle == handle &&
                pending->number == operationNumber && !pending->cancelled) {
                // The helper ends a cancelled capture within one bound of its own.
                pending->cancelled = true;
                pending->cancelDeadline = bx::CondVar::deadlineAfter(bounds_.replyWithin(1));
                changed_.notifyAll();
            }
        }
    }
    // Unanswered (id 0): the library already knows the connection, and the helper's cancel
    // cannot fail otherwise, so the caller does not wait for a round trip.
    const uint32_t words[2] = {handle, operationNumber};
    if (!send(wire::kCancel, 0, words, sizeof words)) {
        die("does not take requests (its socket is full or closed)");
    }
    return kOk;
}

int32_t HelperLink::grab(uint32_t handle, AbsOperation *operation, AbsImage **image) {
    auto pending = await(wire::kGrab, handle, operation->number);
    if (pending == nullptr) {
        return kRemoved;
    }
    const uint32_t words[3] = {handle, operation->number,
                               static_cast<uint32_t>(operation->timeout)};
    if (!send(wire::kGrab, pending->id, words, sizeof words)) {
        die("does not take requests (its socket is full or closed)");
        forget(pending);
        return kRemoved;
    }
    const bool timed = operation->timeout > 0;
    // The helper's own grab ends a time-out with a cancel, bounded like any other.
    const timespec deadline = bx::CondVar::deadlineAfter(
        timed ? static_cast<uint32_t>(operation->timeout) + bounds_.replyWithin(1) : 0u);
    int32_t status = kRemoved;
    bool hung = false;
    for (;;) {
        uint32_t message = 0;
        {
            bx::MutexLock lock(mutex_);
            while (pending->progress.empty() && !pending->done && state_ < State::kDead && !hung) {
                // A cancel from another thread changes the bound: the wait then starts over.
                const bool cancelled = pending->cancelled;
                const timespec *until =
                    cancelled ? &pending->cancelDeadline : (timed ? &deadline : nullptr);
                hung = !readUntil(until, [&]() BX_REQUIRES(mutex_) {
                    return !pending->progress.empty() || pending->done || state_ >= State::kDead ||
                           pending->cancelled != cancelled;
                });
            }
            if (!pending->progress.empty()) {
                message = pending->progress.front();
                pending->progress.pop_front();
            } else {
                if (pending->done) {
                    status = pending->status;
                    if (status == kOk) {
                        *image = pending->image;
                        pending->image = nullptr;
                    }
                }
                break;
            }
        }
        // No lock of ours is held here: the callback may cancel this very grab.
        if (operation->callback != nullptr) {
            operation->callback(operation, message, nullptr);
        }
    }
    if (hung) {
        if (pending->cancelled) {
            die("did not end a cancelled grab within %u ms "
                "(BXFPRINT_DEVICE_BOUND_MS + BXFPRINT_HELPER_BOUND_MS)",
                bounds_.replyWithin(1));
        } else {
            die("did not end a grab with a time-out of %d ms within %u ms more "
                "(BXFPRINT_DEVICE_BOUND_MS + BXFPRINT_HELPER_BOUND_MS)",
                operation->timeout, bounds_.replyWithin(1));
        }
        status = kTimedOut;
    }
    forget(pending);
    return status;
}

bool HelperLink::deliver(wire::Message &message) {
    bx::MutexLock lock(mutex_);
    if (message.type == wire::kHello) {
        if ((state_ != State::kSpawning && state_ != State::kSpoken) || message.id != 0) {
            return false;
        }
        hello_ = message.status;
        clock_gettime(CLOCK_MONOTONIC, &startedAt_);
        moveTo(State::kRunning);
        return true;
    }
    if (message.type == wire::kPong && message.id == 0 &&
        (state_ == State::kSpawning || state_ == State::kSpoken)) {
        if (state_ == State::kSpawning) {
            moveTo(State::kSpoken);  // its first word
        }
        return true;
    }
    if (!serving()) {
        return false;
    }
    if (message.type == wire::kPong) {
        return true;
    }
    auto it = pending_.find(message.id);
    if (it == pending_.end() || !answers(it->second->request, message.type) || it->second->done) {
        return false;
    }
    Pending &pending = *it->second;
    switch (message.type) {
        case wire::kProgress:
            pending.progress.push_back(message.value);
            break;
        case wire::kImage:
            pending.done = true;
            pending.status = kOk;
            pending.image = message.image;
            message.image = nullptr;
            break;
        case wire::kDevices:
            pending.done = true;
            pending.status = kOk;
            pending.devices = std::move(message.devices);
            break;
        default:  // kStatus, kGrabEnd
            pending.done = true;
            pending.status = message.status;
            pending.value = message.value;
            if (pending.request == wire::kEnumerate && pending.status == kOk) {
                pending.status = kFailed;  // a list comes as kDevices only
            }
            break;
    }
    changed_.notifyAll();
    return true;
}

template <typename Done>
bool HelperLink::readUntil(const timespec *deadline, Done done) {
    while (!done()) {
        if (deadline != nullptr && bx::CondVar::passed(*deadline)) {
            return false;
        }
        if (reading_ || state_ >= State::kDying) {
            // Another thread reads (and wakes this one with what it delivers), or the helper is
            // being given up on.
            if (deadline != nullptr) {
                changed_.waitUntil(mutex_, *deadline);
            } else {
                changed_.wait(mutex_);
            }
            continue;
        }
        reading_ = true;
        {
            bx::MutexUnlock unlocked(mutex_);
            readOnce(deadline != nullptr ? millisecondsUntil(*deadline) : -1);
        }
        reading_ = false;
        changed_.notifyAll();  // another waiter may read now
    }
    return true;
}

void HelperLink::receive() {
    for (;;) {
        {
            bx::MutexLock lock(mutex_);
            // Calls in flight read for themselves; this thread reads while none is in flight.
            while (state_ < State::kDying && (reading_ || !pending_.empty())) {
                changed_.waitFor(mutex_, kPingAfterMs, [this]() BX_REQUIRES(mutex_) {
                    return state_ >= State::kDying || (!reading_ && pending_.empty());
                });
            }
            if (state_ >= State::kDying) {
                return;
            }
            reading_ = true;
        }
        const bool more = readOnce(-1);
        {
            bx::MutexLock lock(mutex_);
            reading_ = false;
            changed_.notifyAll();
        }
        if (!more) {
            return;
        }
    }
}

bool HelperLink::readOnce(int64_t capMs) {
    bool waiting = false;
    {
        bx::MutexLock lock(mutex_);
        if (state_ >= State::kDying) {
            return false;
        }
        waiting = !pending_.empty() || state_ == State::kEnding;
    }
    // Idle, it still looks once a period: a call may have started since.
    int64_t timeout = kPingAfterMs;
    if (waiting) {
        const int64_t left = millisecondsUntil(pinged_ ? pingDeadline_ : pingDue_);
        timeout = left > 0 ? left : 0;
    }
    if (capMs >= 0 && capMs < timeout) {
        timeout = capMs;
    }
    // The pidfd too: a helper that exits while a descendant of its still holds the socket has
    // ended all the same (a pidfd of -1 is not watched).
    pollfd watch[2] = {{child_.socket, POLLIN, 0}, {child_.pidfd, POLLIN, 0}};
    const int ready = poll(watch, 2, static_cast<int>(timeout));
    if (ready < 0 && errno != EINTR) {
        die("could not be read from: %s", strerrordesc_np(errno));
        return false;
    }
    if (ready == 0) {
        if (!waiting || !bx::CondVar::passed(pinged_ ? pingDeadline_ : pingDue_)) {
            return true;  // the caller's own bound, or an idle period
        }
        if (pinged_) {
            die("did not answer a ping within %u ms (BXFPRINT_HELPER_BOUND_MS)", bounds_.alive);
            return false;
        }
        pinged_ = true;
        pingDeadline_ = bx::CondVar::deadlineAfter(bounds_.alive);
        if (!send(wire::kPing, 0, nullptr, 0)) {
            die("does not take requests (its socket is full or closed)");
            return false;
        }
        return true;
    }
    if (ready < 0) {
        return true;
    }
    if (watch[0].revents == 0 && watch[1].revents != 0) {
        // It exited, and everything it wrote before has been read.
        ended("exited");
        return false;
    }
    size_t room = 0;
    unsigned char *into = decoder_.span(&room);
    const ssize_t n = recv(child_.socket, into, room, 0);
    // A reset is an end too: the helper closed its socket with our last words unread.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        ended("closed its socket");
        return false;
    }
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        die("could not be read from: %s", strerrordesc_np(errno));
        return false;
    }
    pingDue_ = bx::CondVar::deadlineAfter(kPingAfterMs);
    pinged_ = false;
    switch (decoder_.commit(static_cast<size_t>(n))) {
        case wire::Decoder::Outcome::kMore:
            break;
        case wire::Decoder::Outcome::kMessage: {
            wire::Message message = decoder_.take();
            const bool accepted = deliver(message);
            if (message.image != nullptr) {
                releaseRecord(message.image);
            }
            if (!accepted) {
                die("sent a message that answers nothing (type %u, request %u)", message.type,
                    message.id);
                return false;
            }
            break;
        }
        case wire::Decoder::Outcome::kMalformed:
        case wire::Decoder::Outcome::kNoMemory:
            die("sent a message the library refuses: %s", decoder_.why());
            return false;
    }
    return true;
}

}  // namespace bxfprint
