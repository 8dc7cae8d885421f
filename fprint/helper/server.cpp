// Runs in the helper process.
// The helper serving the library: every request checked before it reaches the backend, replies
// bounded by the protocol's own limits, and an end of the process when a reader needs one.
#include "fprint/helper/server.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fprint/helper/log.h"
#include "fprint/helper/no_reader.h"
#include "fprint/helper/sandbox.h"
#include "fprint/wire/records.h"
#include "fprint/wire/test_hooks.h"

namespace bxfprint {
namespace {

// A request's name at the test builds' hold points.
const char *holdPoint(uint32_t type) {
    switch (type) {
        case wire::kEnumerate:
            return "enumerate";
        case wire::kOpen:
            return "open";
        case wire::kClose:
            return "close";
        case wire::kGrab:
            return "grab";
        case wire::kShutdown:
            return "shutdown";
        default:
            return nullptr;  // pings and cancels are never held
    }
}

}  // namespace

// The detached request threads go on using this object and the backend, so both must outlive every
// one of them, up to the end of the process. The descriptor is only borrowed: no method here
// closes it.
Server::Server(int socket, Backend &backend) : socket_(socket), backend_(backend) {}

// Gathers the header and up to two pieces into one frame without copying them. The lock is held
// until the last byte is out, because a frame from another thread landing between two partial
// writes would break the framing for the reader. After false, part of the frame may already have
// gone out.
bool Server::send(uint32_t type, uint32_t id, const void *first, size_t firstLength,
                  const void *second, size_t secondLength) {
    const wire::Header header{type, id, static_cast<uint32_t>(firstLength + secondLength)};
    iovec parts[3] = {{const_cast<wire::Header *>(&header), sizeof header},
                      {const_cast<void *>(first), firstLength},
                      {const_cast<void *>(second), secondLength}};
    size_t index = 0;
    bx::MutexLock lock(writeMutex_);
    while (index < 3) {
        // Empty pieces are stepped over here: with only those left, sendmsg() would have nothing
        // to send and the loop would make no progress.
        if (parts[index].iov_len == 0) {
            ++index;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts + index;
        message.msg_iovlen = 3 - index;
        // With MSG_NOSIGNAL a library that is gone shows up as an error here, not as a SIGPIPE
        // that would end the process before the backend is stopped.
        ssize_t n = sendmsg(socket_, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Moves past what was taken, which may end inside a piece. With pieces of 12, 20 and 100
        // bytes and n = 40, the first two are used up and the third advances by 8, leaving 92 for
        // the next round.
        while (n > 0) {
            const size_t step = static_cast<size_t>(n) < parts[index].iov_len
                                    ? static_cast<size_t>(n)
                                    : parts[index].iov_len;
            parts[index].iov_base = static_cast<unsigned char *>(parts[index].iov_base) + step;
            parts[index].iov_len -= step;
            n -= static_cast<ssize_t>(step);
            if (parts[index].iov_len == 0) {
                ++index;
            }
        }
    }
    return true;
}

bool Server::status(uint32_t id, int32_t result, uint32_t value) {
    const uint32_t words[2] = {static_cast<uint32_t>(result), value};
    return send(wire::kStatus, id, words, sizeof words);
}

bool Server::firstWord(int socket) {
    const wire::Header header{wire::kPong, 0, 0};
    ssize_t n;
    do {
        n = ::send(socket, &header, sizeof header, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof header);
}

// Goes out with id 0, since it answers no request; the library's link refuses a hello with another
// id.
bool Server::hello(int32_t result) {
    return send(wire::kHello, 0, &result, sizeof result);
}

int Server::run() {
    if (!backend_.watch(socket_, [this] { return readRequests(); })) {
        return kExitFailed;
    }
    // The library ends this process (a shutdown, or its kill after its bounds); until then the
    // backend thread serves it, and this thread only waits for the end of that.
    int outcome = kServing;
    {
        bx::MutexLock lock(mutex_);
        over_.wait(mutex_, [this]() BX_REQUIRES(mutex_) { return outcome_ != kServing; });
        outcome = outcome_;
    }
    // The library went away: end as if asked. A malformed request ends the process at once.
    return outcome == kLibraryGone ? stop() : outcome;
}

void Server::finish(int outcome) {
    bx::MutexLock lock(mutex_);
    outcome_ = outcome;
    over_.notifyAll();
}

bool Server::readRequests() {
    // A bounded batch per wake: GLib calls again while the socket has more.
    for (int frames = 0; frames < 16;) {
        const size_t want = sizeof(wire::Header) + (inboxHeader_ ? header_.length : 0);
        const ssize_t n = recv(socket_, inbox_ + have_, want - have_, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n <= 0) {
            // The library went away. While a shutdown runs, its thread ends the process.
            if (!stopping_) {
                finish(kLibraryGone);
            }
            return false;
        }
        have_ += static_cast<size_t>(n);
        if (have_ < want) {
            continue;
        }
        if (!inboxHeader_) {
            std::memcpy(&header_, inbox_, sizeof header_);
            if (header_.type < wire::kEnumerate || header_.type > wire::kShutdown ||
                header_.length > wire::kMaxDeviceString) {
                debugLog("malformed request (type %u, %u bytes)", header_.type, header_.length);
                finish(kExitBadRequest);
                return false;
            }
            inboxHeader_ = true;
            if (header_.length > 0) {
                continue;
            }
        }
        const unsigned char *body = inbox_ + sizeof(wire::Header);
        std::vector<unsigned char> payload(body, body + header_.length);
        inboxHeader_ = false;
        have_ = 0;
        ++frames;
        take(header_, std::move(payload));
    }
    return true;
}

void Server::take(const wire::Header &header, std::vector<unsigned char> payload) {
    if (header.type == wire::kPing) {
        send(wire::kPong, header.id, nullptr, 0);
        return;
    }
    if (stopping_) {
        return;  // the backend refuses everything now; only pings are answered
    }
    if (const char *point = holdPoint(header.type); point != nullptr && testhooks::claim(point)) {
        return;  // held for a test: never answered, while pings still are
    }
    if (header.type == wire::kShutdown) {
        // Stopped aside: this thread goes on answering pings, so the library can tell a
        // shutdown that takes its bounds from a helper that no longer runs.
        stopping_ = true;
        try {
            std::thread([this] { _exit(stop()); }).detach();
        } catch (...) {
            finish(kLibraryGone);  // stopped from the main thread instead
        }
        return;
    }
    if (header.type == wire::kCancel) {
        // At once, on the backend's own thread: a cancel never waits behind the grab it stops.
        serve(header, payload);
        return;
    }
    if (!serveAside(header, std::move(payload))) {
        status(header.id, kNoMemory);
    }
}

// The backend goes first because its stop ends the calls that the request threads are waiting in;
// only then can their count fall to zero.
int Server::stop() {
    // Every grab ends (cancelled) and every device closes within the backend's bounds.
    if (!backend_.stop()) {
        debugLog("libfprint did not let go within the bound");
        return kExitFailed;
    }
    // This wait lets the threads write their last replies before the process ends. kExitClean
    // speaks for the backend alone: it is returned even when the bound runs out first.
    bx::MutexLock lock(mutex_);
    idle_.waitFor(mutex_, 3 * deviceBoundMs(),
                  [this]() BX_REQUIRES(mutex_) { return workers_ == 0; });
    return kExitClean;
}

bool Server::serveAside(wire::Header header, std::vector<unsigned char> payload) {
    {
        // Counted before the thread exists. If the thread counted itself, stop() could see zero
        // and end the process while a request was just about to start.
        bx::MutexLock lock(mutex_);
        ++workers_;
    }
    try {
        std::thread([this, header, payload = std::move(payload)] {
            callbackBarrier("request", [&] { serve(header, payload); });
            finished();
        }).detach();
    } catch (...) {
        // No thread was started to do this, so the count is taken back here; otherwise stop()
        // would wait out its whole bound.
        finished();
        return false;
    }
    return true;
}

void Server::finished() {
    bx::MutexLock lock(mutex_);
    --workers_;
    idle_.notifyAll();
}

void Server::serve(const wire::Header &header, const std::vector<unsigned char> &payload) {
    uint32_t words[3] = {};
    switch (header.type) {
        case wire::kEnumerate:
            serveEnumerate(header.id);
            break;
        case wire::kOpen: {
            const std::string device(payload.begin(), payload.end());
            uint32_t handle = 0;
            const int32_t result = backend_.open(device.c_str(), &handle);
            // A reader's helper has what it needs once its reader is open (or could not be).
            if (!sandbox::enter(sandbox::Role::kReader, sandbox::heldUsbNode())) {
                _exit(kExitSandbox);  // never serve the reader outside the sandbox
            }
            status(header.id, result, result == kOk ? handle : 0);
            break;
        }
        case wire::kClose:
            status(header.id, wire::readWords(payload, words, 1) ? backend_.close(words[0])
                                                                 : kInvalidArgument);
            break;
        case wire::kCancel: {
            const int32_t result = wire::readWords(payload, words, 2)
                                       ? backend_.cancel(words[0], words[1])
                                       : kInvalidArgument;
            if (header.id != 0) {
                status(header.id, result);
            }
            break;
        }
        case wire::kGrab:
            sandbox::attemptEscapes();  // a test's request, in test builds only (sandbox.h)
            if (wire::readWords(payload, words, 3)) {
                serveGrab(header.id, words);
            } else {
                const int32_t result = kInvalidArgument;
                send(wire::kGrabEnd, header.id, &result, sizeof result);
            }
            break;
        default:
            break;
    }
}

void Server::serveEnumerate(uint32_t id) {
    std::vector<std::string> devices;
    std::vector<std::string> imageless;
    const int32_t result = backend_.enumerate(devices, &imageless);
    if (result != kOk) {
        status(id, result);
        return;
    }
    if (devices.empty()) {
        tellWhyNoReader(imageless);
    }
    std::vector<unsigned char> list(4);
    uint32_t count = 0;
    for (const std::string &name : devices) {
        if (count == wire::kMaxDevices || name.empty() || name.size() > wire::kMaxDeviceString) {
            continue;
        }
        const auto length = static_cast<uint32_t>(name.size());
        const size_t at = list.size();
        list.resize(at + 4 + length);
        std::memcpy(list.data() + at, &length, 4);
        std::memcpy(list.data() + at + 4, name.data(), length);
        ++count;
    }
    std::memcpy(list.data(), &count, 4);
    send(wire::kDevices, id, list.data(), list.size());
}

void Server::tellWhyNoReader(const std::vector<std::string> &imageless) {
    std::string why;
    if (!imageless.empty()) {
        why = "libfprint knows " + std::to_string(imageless.size()) + " reader" +
              (imageless.size() == 1 ? "" : "s") + " that give no images (match-on-chip), " +
              imageless.front() + (imageless.size() > 1 ? " and others" : "") +
              ", and this library lists only readers that do";
    } else {
        const char *allowed = std::getenv("FP_DRIVERS_WHITELIST");
        const char *name = "FP_DRIVERS_WHITELIST";
        if (allowed == nullptr || *allowed == '\0') {
            allowed = std::getenv("FP_DRIVERS_ALLOWLIST");
            name = "FP_DRIVERS_ALLOWLIST";
        }
        const std::string limit =
            allowed != nullptr && *allowed != '\0' ? std::string(name) + "=" + allowed : "";
        why = whyNoReader("/sys", "/dev", limit.empty() ? nullptr : limit.c_str());
    }
    bx::MutexLock lock(mutex_);
    // Once for each cause: the plug-in asks for the list every second.
    if (!why.empty() && why != toldWhy_) {
        std::fprintf(stderr, "bxfprint-helper: no reader found: %s\n", why.c_str());
        toldWhy_ = why;
    }
}

void Server::serveGrab(uint32_t id, const uint32_t *words) {
    GrabRequest request;
    request.number = words[1];
    // A negative time-out (i32 on the wire) means none, as 0 does.
    request.timeoutMs = static_cast<int32_t>(words[2]) > 0 ? words[2] : 0u;
    // Written by the backend thread as libfprint ends the grab: a cancel's end crosses no thread
    // on its way out.
    request.writer.message = [this, id](uint32_t message) {
        send(wire::kProgress, id, &message, sizeof message);
    };
    request.writer.end = [this, id](int32_t result, AbsImage *) {
        if (result == kOk) {
            result = kFailed;  // an image comes as kImage only
        }
        send(wire::kGrabEnd, id, &result, sizeof result);
    };
    const GrabReply reply = backend_.grab(words[0], request);
    if (reply.status == kOk && reply.image != nullptr) {
        AbsImage *image = reply.image;
        send(wire::kImage, id, image, ABS_IMAGE_HEADER_SIZE, absImagePixels(image),
             size_t{image->width} * image->height);
        releaseRecord(image);
    }
    if (backend_.needsRestart()) {
        // libfprint left a device in a state that aborts the next call on it: this process ends
        // here (its replies are written), and the library's next helper serves the reader anew.
        debugLog("a reader needs a fresh process; the helper ends");
        _exit(kExitRestart);
    }
}

}  // namespace bxfprint
