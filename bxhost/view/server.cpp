// Routes of the view's HTTP server, on libmicrohttpd.
#include "bxhost/view/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "bxhost/plugin_abi.h"
#include "bxhost/session.h"
#include "bxhost/view/page.h"
#include "bxhost/view/token.h"

namespace bxhost::view {

using Clock = std::chrono::steady_clock;

// One open /events stream. Owned by its response: freed by streamEnded when the connection ends.
struct Server::Stream {
    Server *server = nullptr;
    std::shared_ptr<Hub::Subscription> subscription;
    MHD_Connection *connection = nullptr;
    std::string pending;          // text taken from the hub, not yet all sent
    size_t sent = 0;              // of pending
    bool first = true;            // the reconnection delay goes first
    bool suspended = false;       // guarded by server->mutex_
    Clock::time_point lastWrite;  // for the idle comment
};

namespace {

// How often an idle event stream sends a comment, so that a page that went away is noticed.
constexpr auto kStreamIdle = std::chrono::seconds(15);
// How often suspended streams are looked at even when nothing happens (for the idle comment).
constexpr auto kResumeEvery = std::chrono::seconds(1);
// A longer path is refused (414) before it is looked at.
constexpr size_t kMaxPath = 8192;
// A request body (Start and Stop take none) beyond this is refused.
constexpr size_t kMaxBody = 4096;
// Send buffer of every connection (accepted sockets take it from the listening one): plenty for
// an image in flight, and it bounds the kernel memory a page that stopped reading holds, and how
// soon it is noticed, where autotuning would let it grow to megabytes.
constexpr int kSendBufferBytes = 128 * 1024;

// What a connection's request has read so far, between libmicrohttpd's calls for it.
struct RequestState {
    size_t body = 0;  // bytes of body seen (and dropped)
};

// A reader number in a path: 1 to 9 decimal digits without a leading zero; 0 when it is not one.
int readerNumber(const std::string &text) {
    if (text.empty() || text.size() > 9 || text[0] == '0') {
        return 0;
    }
    int number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        number = number * 10 + (c - '0');
    }
    return number;
}

bool allDigits(const std::string &text, size_t most) {
    if (text.empty() || text.size() > most) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::string valueOf(MHD_Connection *connection, MHD_ValueKind kind, const char *key) {
    const char *value = MHD_lookup_connection_value(connection, kind, key);
    return value != nullptr ? value : "";
}

bool hasValue(MHD_Connection *connection, MHD_ValueKind kind, const char *key) {
    return MHD_lookup_connection_value(connection, kind, key) != nullptr;
}

// A response whose every header is set; queued and released at once.
class Reply {
  public:
    Reply(const void *data, size_t size, MHD_ResponseMemoryMode mode, const char *type)
        : response_(MHD_create_response_from_buffer(size, const_cast<void *>(data), mode)) {
        header("Content-Type", type);
    }
    // Sends `shared` without a copy: the response holds it until libmicrohttpd lets the
    // response go, so any number of clients send the one buffer.
    Reply(std::shared_ptr<const std::string> shared, const char *type)
        : response_(fromShared(std::move(shared))) {
        header("Content-Type", type);
    }
    explicit Reply(MHD_Response *response) : response_(response) {}
    ~Reply() {
        if (response_ != nullptr) {
            MHD_destroy_response(response_);
        }
    }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;

    Reply &header(const char *name, const std::string &value) {
        if (response_ != nullptr) {
            MHD_add_response_header(response_, name, value.c_str());
        }
        return *this;
    }
    int queue(MHD_Connection *connection, unsigned status) {
        if (response_ == nullptr) {
            return MHD_NO;
        }
        header("X-Content-Type-Options", "nosniff");
        header("X-Frame-Options", "DENY");
        header("Referrer-Policy", "no-referrer");
        header("Cache-Control", "no-store");
        return MHD_queue_response(connection, status, response_);
    }

  private:
    static MHD_Response *fromShared(std::shared_ptr<const std::string> shared) {
        auto *held = new (std::nothrow) std::shared_ptr<const std::string>(std::move(shared));
        if (held == nullptr) {
            return nullptr;
        }
        // libmicrohttpd only reads the buffer; its interface predates const.
        MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
            (*held)->size(), const_cast<char *>((*held)->data()), &releaseShared, held);
        if (response == nullptr) {
            delete held;
        }
        return response;
    }
    static void releaseShared(void *held) {
        delete static_cast<std::shared_ptr<const std::string> *>(held);
    }

    MHD_Response *response_;
};

int text(MHD_Connection *connection, unsigned status, const std::string &message) {
    const std::string body = message + "\n";
    return Reply(body.data(), body.size(), MHD_RESPMEM_MUST_COPY, "text/plain; charset=utf-8")
        .queue(connection, status);
}

int json(MHD_Connection *connection, unsigned status, const std::string &body) {
    return Reply(body.data(), body.size(), MHD_RESPMEM_MUST_COPY, "application/json")
        .queue(connection, status);
}

MHD_Result onRequest(void *self, MHD_Connection *connection, const char *url, const char *method,
                     const char *, const char *upload, size_t *uploadSize, void **state) {
    try {
        return static_cast<Server *>(self)->answer(connection, url, method, upload, uploadSize,
                                                   state) == MHD_YES
                   ? MHD_YES
                   : MHD_NO;
    } catch (...) {
        return MHD_NO;  // libmicrohttpd closes the connection
    }
}

void onRequestDone(void *self, MHD_Connection *connection, void **state,
                   MHD_RequestTerminationCode) {
    delete static_cast<RequestState *>(*state);
    *state = nullptr;
    static_cast<Server *>(self)->requestAnswered(connection);
}

void onConnection(void *self, MHD_Connection *connection, void **,
                  MHD_ConnectionNotificationCode code) {
    auto *server = static_cast<Server *>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        server->connectionOpened(connection);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        server->connectionClosed(connection);
    }
}

ssize_t onStreamRead(void *stream, uint64_t, char *into, size_t room) {
    try {
        auto *s = static_cast<Server::Stream *>(stream);
        return static_cast<ssize_t>(s->server->readStream(*s, into, room));
    } catch (...) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

void onStreamFree(void *stream) {
    auto *s = static_cast<Server::Stream *>(stream);
    s->server->streamEnded(s);
}

}  // namespace

Server::Server(Hub &hub, std::string token) : hub_(hub), token_(std::move(token)) {}

Server::~Server() {
    // Only an early return of runView's ends here unstopped; a call still running is left to
    // its worker, as stop() says, and no finalize follows.
    static_cast<void>(stop());
    if (listenFd_ >= 0 && daemon_ == nullptr && !resumer_.joinable()) {
        close(listenFd_);  // bound but never started
    }
}

Status Server::bind(const ListenAddress &address) {
    const auto failure = [&] {
        const std::string reason = std::strerror(errno);
        if (listenFd_ >= 0) {
            close(listenFd_);
            listenFd_ = -1;
        }
        return Failure{"cannot listen on " +
                       (address.ipv6 ? "[" + address.host + "]" : address.host) + ":" +
                       std::to_string(address.port) + ": " + reason};
    };
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.ipv6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(address.port));
        inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(address.port));
        inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    }
    listenFd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        return failure();
    }
    const int on = 1, off = 0;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(listenFd_, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    if (address.ipv6) {
        // [::] takes IPv4 clients too, and ::ffff:127.0.0.1 is an address to bind.
        setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        listen(listenFd_, static_cast<int>(kConnections)) != 0) {
        return failure();
    }
    length = sizeof storage;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&storage), &length);
    port_ = ntohs(address.ipv6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                               : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    cookieName_ = "bxview-" + std::to_string(port_);
    return {};
}

Status Server::start(Driver driver, Session *session) {
    if (driver && session != nullptr) {
        control_ = std::make_unique<Control>(driver, *session);
    }
    const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &onRequest, this, MHD_OPTION_LISTEN_SOCKET, listenFd_,
        MHD_OPTION_THREAD_POOL_SIZE, kThreads, MHD_OPTION_CONNECTION_LIMIT, kConnections,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleSeconds, MHD_OPTION_NOTIFY_COMPLETED, &onRequestDone, this,
        MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        return Failure{std::string("cannot start the view's server: ") + std::strerror(errno)};
    }
    listenFd_ = -1;  // the daemon's now
    resumer_ = std::thread([this] {
        uint64_t seen = 0;
        while (hub_.waitForChange(seen, kResumeEvery)) {
            resumeStreams();
            closeOverdue();
        }
        resumeStreams();  // the last time: every stream sees the hub closed and ends
    });
    return {};
}

Status Server::stop() {
    if (resumer_.joinable()) {
        hub_.close();  // already closed by the caller, normally; the resumer ends on it
        resumer_.join();
    }
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);  // closes every connection, slow ones included, and joins
        daemon_ = nullptr;
    }
    if (control_ == nullptr) {
        return {};
    }
    const std::string stuck = control_->close(kCallsEnd);
    if (stuck.empty()) {
        control_.reset();
        return {};
    }
    // Its workers still run in it: it is never freed.
    static_cast<void>(control_.release());
    return Failure{stuck + " still running " + std::to_string(kCallsEnd.count()) +
                   " s after the view stopped: the plug-in cannot be finalized under it"};
}

void Server::resumeStreams() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Stream *stream : streams_) {
        if (stream->suspended) {
            stream->suspended = false;
            MHD_resume_connection(stream->connection);
        }
    }
}

void Server::connectionOpened(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) {
        return;
    }
    const int socket = fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 3);
    bool held = false;
    if (socket >= 0) {
        bx::MutexLock lock(deadlinesMutex_);
        try {
            deadlines_[connection] = {socket, true,
                                      Clock::now() + std::chrono::seconds(kRequestSeconds)};
            held = true;
        } catch (...) {
            // No memory for its deadline: refused below, like a connection past the limit.
        }
    }
    if (!held) {
        // A connection without a deadline could be held for ever: it ends at once.
        shutdown(info->connect_fd, SHUT_RDWR);
        if (socket >= 0) {
            close(socket);
        }
    }
}

void Server::connectionClosed(MHD_Connection *connection) {
    bx::MutexLock lock(deadlinesMutex_);
    auto found = deadlines_.find(connection);
    if (found != deadlines_.end()) {
        close(found->second.socket);
        deadlines_.erase(found);
    }
}

void Server::requestComplete(MHD_Connection *connection) {
    bx::MutexLock lock(deadlinesMutex_);
    auto found = deadlines_.find(connection);
    if (found != deadlines_.end()) {
        found->second.armed = false;
    }
}

void Server::requestAnswered(MHD_Connection *connection) {
    bx::MutexLock lock(deadlinesMutex_);
    auto found = deadlines_.find(connection);
    if (found != deadlines_.end()) {
        found->second.armed = true;
        found->second.due = Clock::now() + std::chrono::seconds(kRequestSeconds);
    }
}

void Server::closeOverdue() {
    const Clock::time_point now = Clock::now();
    bx::MutexLock lock(deadlinesMutex_);
    for (auto &[connection, deadline] : deadlines_) {
        if (deadline.armed && deadline.due <= now) {
            // libmicrohttpd sees the end of the socket and closes the connection itself.
            shutdown(deadline.socket, SHUT_RDWR);
            deadline.armed = false;
        }
    }
}

long Server::readStream(Stream &stream, char *into, size_t room) {
    if (stream.sent == stream.pending.size()) {
        stream.pending.clear();
        stream.sent = 0;
        // Polled under mutex_, so that a change after this poll finds the stream suspended and
        // resumes it.
        std::lock_guard<std::mutex> lock(mutex_);
        std::optional<std::string> next = hub_.poll(*stream.subscription);
        if (!next) {
            return MHD_CONTENT_READER_END_OF_STREAM;  // bxhost is shutting down
        }
        if (stream.first) {
            stream.first = false;
            stream.pending = "retry: 1000\n\n";
        }
        stream.pending += *next;
        if (stream.pending.empty() && Clock::now() - stream.lastWrite >= kStreamIdle) {
            stream.pending = ": idle\n\n";
        }
        if (stream.pending.empty()) {
            stream.suspended = true;
            MHD_suspend_connection(stream.connection);
            return 0;
        }
    }
    const size_t count = std::min(room, stream.pending.size() - stream.sent);
    std::memcpy(into, stream.pending.data() + stream.sent, count);
    stream.sent += count;
    stream.lastWrite = Clock::now();
    return static_cast<long>(count);
}

void Server::streamEnded(Stream *stream) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(streams_, stream);
    }
    delete stream;  // its subscription leaves the hub
}

int Server::answer(MHD_Connection *connection, const char *url, const char *method, const char *,
                   size_t *uploadSize, void **state) {
    if (*state == nullptr) {
        // The first call has the headers only: a body, if any, comes in the calls after it,
        // and an answer given this early makes libmicrohttpd close the connection after it
        // (no keep-alive, no pipelining).
        *state = new RequestState;
        return MHD_YES;
    }
    auto *request = static_cast<RequestState *>(*state);
    if (*uploadSize > 0) {
        request->body += *uploadSize;
        *uploadSize = 0;  // dropped: no route takes a body
        return request->body > kMaxBody ? text(connection, 413, "request body too large") : MHD_YES;
    }
    if (request->body > kMaxBody) {
        return MHD_YES;  // answered already
    }
    requestComplete(connection);  // the headers and the body, if any, have all come
    const std::string path = url;
    const std::string host = valueOf(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    // Every request: the Host must name this server (against DNS rebinding), the run's token
    // must come with it (against other local users), and a POST must come from the page this
    // server served (against cross-site requests).
    if (!hostAllowed(host, port_)) {
        return text(connection, 403, "forbidden: the Host header does not name this server");
    }
    const bool tokenInUrl =
        tokenMatches(valueOf(connection, MHD_GET_ARGUMENT_KIND, "token"), token_);
    if (!tokenInUrl &&
        !tokenMatches(valueOf(connection, MHD_COOKIE_KIND, cookieName_.c_str()), token_)) {
        return text(
            connection, 401,
            "unauthorized: open the address bxhost printed, which carries this run's token");
    }
    const bool get = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
    const bool post = std::strcmp(method, "POST") == 0;
    if (path.size() > kMaxPath) {
        return text(connection, 414, "URI too long");
    }
    if (!get && !originAllowed(valueOf(connection, MHD_HEADER_KIND, "Origin"), host)) {
        return text(connection, 403, "forbidden: only the view's own page may do this");
    }
    return route(connection, path, get, post, tokenInUrl);
}

int Server::route(MHD_Connection *connection, const std::string &path, bool get, bool post,
                  bool tokenInUrl) {
    for (size_t i = 0; i < kPageResourceCount; ++i) {
        const PageResource &resource = kPageResources[i];
        if (path == resource.path) {
            return get ? page(connection, resource, tokenInUrl)
                       : text(connection, 404, "not found");
        }
    }
    if (path == "/state") {
        return get ? json(connection, 200, hub_.snapshot()) : text(connection, 404, "not found");
    }
    if (path == "/events") {
        return get ? openStream(connection) : text(connection, 404, "not found");
    }
    // /readers/N/image.png, /readers/N/start, /readers/N/stop
    const std::string prefix = "/readers/";
    if (path.rfind(prefix, 0) != 0) {
        return text(connection, 404, "not found");
    }
    const size_t slash = path.find('/', prefix.size());
    if (slash == std::string::npos) {
        return text(connection, 404, "not found");
    }
    const int id = readerNumber(path.substr(prefix.size(), slash - prefix.size()));
    const std::string action = path.substr(slash + 1);
    if (action == "image.png") {
        return get ? image(connection, id) : text(connection, 404, "not found");
    }
    if ((action != "start" && action != "stop") || (!get && !post)) {
        return text(connection, 404, "not found");
    }
    if (get) {
        return Reply("use POST\n", 9, MHD_RESPMEM_PERSISTENT, "text/plain; charset=utf-8")
            .header("Allow", "POST")
            .queue(connection, 405);
    }
    return command(connection, id, action);
}

int Server::page(MHD_Connection *connection, const PageResource &resource, bool tokenInUrl) {
    const std::string path = resource.path;
    Reply reply(resource.data, resource.size, MHD_RESPMEM_PERSISTENT, resource.contentType);
    if (path == "/") {
        // The page loads nothing but its own script, style, images and events.
        reply.header("Content-Security-Policy",
                     "default-src 'none'; script-src 'self'; style-src 'self'; "
                     "img-src 'self' blob:; connect-src 'self'; base-uri 'none'; "
                     "form-action 'none'; frame-ancestors 'none'");
    }
    if (tokenInUrl) {
        // The page's later requests carry the token as a cookie its script cannot read and
        // no other site's request carries; the page then drops it from the address bar.
        reply.header("Set-Cookie",
                     cookieName_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    }
    return reply.queue(connection, 200);
}

int Server::openStream(MHD_Connection *connection) {
    std::shared_ptr<Hub::Subscription> subscription = hub_.subscribe();
    if (subscription == nullptr) {
        return text(connection, 503, "too many event streams open");
    }
    auto stream = std::make_unique<Stream>();
    stream->server = this;
    stream->subscription = std::move(subscription);
    stream->connection = connection;
    stream->lastWrite = Clock::now();
    Stream *raw = stream.get();
    Reply reply(MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &onStreamRead, raw,
                                                  &onStreamFree));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.push_back(stream.release());  // the response's now: see onStreamFree
    }
    reply.header("Content-Type", "text/event-stream");
    return reply.queue(connection, 200);
}

int Server::image(MHD_Connection *connection, int id) {
    if (id == 0 || !hub_.reader(id, false)) {
        return text(connection, 404, "no such reader");
    }
    // The number only keeps caches apart: the latest image is always served.
    if (hasValue(connection, MHD_GET_ARGUMENT_KIND, "seq") &&
        !allDigits(valueOf(connection, MHD_GET_ARGUMENT_KIND, "seq"), 19)) {
        return text(connection, 400, "seq must be a number");
    }
    std::shared_ptr<const Frame> frame = hub_.frame(id);
    if (frame == nullptr) {
        return text(connection, 404, "no image yet");
    }
    Result<std::shared_ptr<const std::string>> png = frame->png();
    if (!png) {
        return text(connection, 500, png.message());
    }
    return Reply(std::move(*png), "image/png")
        .header("X-Frame", std::to_string(frame->number))
        .header("X-Size", std::to_string(frame->width) + " " + std::to_string(frame->height))
        .header("X-Resolution",
                std::to_string(frame->horizontalDpi) + " " + std::to_string(frame->verticalDpi))
        .queue(connection, 200);
}

int Server::command(MHD_Connection *connection, int id, const std::string &action) {
    const std::optional<std::string> reader = id == 0 ? std::nullopt : hub_.reader(id, true);
    if (!reader) {
        return text(connection, 404, "no such reader attached");
    }
    if (control_ == nullptr) {
        return text(connection, 503, "the plug-in is not running");
    }
    // Answered at once: the call's result comes on the event stream, the way the callbacks'
    // events go, in order with them (no image of a reader after its stop).
    switch (control_->submit(
        *reader, action == "start" ? Control::Command::Start : Control::Command::Stop)) {
        case Control::Refusal::None:
            return json(connection, 202,
                        dumpJson({{"reader", *reader}, {"command", action}, {"queued", true}}));
        case Control::Refusal::ReaderBusy:
            return text(connection, 503,
                        "reader " + *reader + " is busy: " + std::to_string(Control::kWaiting) +
                            " commands wait for its call in flight");
        case Control::Refusal::TooManyReaders:
            return text(connection, 503,
                        "too many readers busy: " + std::to_string(Control::kLanes) +
                            " have commands under way");
        case Control::Refusal::Closed:
            return text(connection, 503, "the view is stopping");
        case Control::Refusal::NoWorker:
            break;
    }
    return text(connection, 503, "cannot start a worker for reader " + *reader);
}

}  // namespace bxhost::view
