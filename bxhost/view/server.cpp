// Routes of the view's HTTP server.
#include "bxhost/view/server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "bxhost/plugin_abi.h"
#include "bxhost/session.h"
#include "bxhost/view/page.h"

namespace bxhost::view {
namespace {

// Request threads: an event stream holds one for as long as it is open (Hub::kMaxClients at
// most), the rest serve the page, images and Start/Stop.
constexpr size_t kThreads = Hub::kMaxClients + 8;
// How often an idle event stream sends a comment, so that a page that went away is noticed.
constexpr auto kStreamIdle = std::chrono::seconds(15);
// Reads and writes of a request give up after this long: a client that stops reading its event
// stream is disconnected once its socket buffer is full and this has passed.
constexpr time_t kSocketTimeoutSeconds = 5;
// Send buffer of every connection (accepted sockets take it from the listening one): plenty for
// an image in flight, and it bounds the kernel memory a page that stopped reading holds, and how
// soon it is noticed, where autotuning would let it grow to megabytes.
constexpr int kSendBufferBytes = 128 * 1024;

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

void plain(httplib::Response &res, int status, const std::string &text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void json(httplib::Response &res, int status, const std::string &text) {
    res.status = status;
    res.set_content(text, "application/json");
}

std::string resultJson(const std::string &reader, int32_t result) {
    return dumpJson({{"reader", reader}, {"result", result}, {"resultName", resultName(result)}});
}

}  // namespace

Server::Server(Hub &hub) : hub_(hub), http_(std::make_unique<httplib::Server>()) {
    http_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    http_->set_read_timeout(kSocketTimeoutSeconds);
    http_->set_write_timeout(kSocketTimeoutSeconds);
    http_->set_payload_max_length(4096);
    http_->set_socket_options([](socket_t fd) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    });
    http_->set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    routes();
}

Server::~Server() {
    stop();
}

std::string Server::bind(const ListenAddress &address) {
    if (address.ipv6) {
        http_->set_address_family(AF_INET6);
    }
    if (address.port == 0) {
        port_ = http_->bind_to_any_port(address.host);
        if (port_ > 0) {
            return "";
        }
    } else if (http_->bind_to_port(address.host, address.port)) {
        port_ = address.port;
        return "";
    }
    port_ = 0;
    return "cannot listen on " + (address.ipv6 ? "[" + address.host + "]" : address.host) + ":" +
           std::to_string(address.port) + ": " + std::strerror(errno);
}

void Server::start(Driver driver, Session *session) {
    driver_ = driver;
    session_ = session;
    thread_ = std::thread([this] {
        http_->listen_after_bind();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        finishedWake_.notify_all();
    });
}

void Server::stop() {
    if (!thread_.joinable()) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // httplib's stop() does nothing until its accept loop is running, which the thread may not
    // have reached yet: repeat it until the loop has returned.
    while (!finished_) {
        http_->stop();
        finishedWake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return finished_; });
    }
    lock.unlock();
    thread_.join();
}

void Server::routes() {
    // Every request: the Host must name this server (against DNS rebinding); a POST must come
    // from the page this server served (against cross-site requests).
    http_->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        const std::string host = req.get_header_value("Host");
        if (!hostAllowed(host, port_)) {
            plain(res, 403, "forbidden: the Host header does not name this server");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD" &&
            !originAllowed(req.get_header_value("Origin"), host)) {
            plain(res, 403, "forbidden: only the view's own page may do this");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http_->set_exception_handler([](const httplib::Request &, httplib::Response &res,
                                    std::exception_ptr) { plain(res, 500, "internal error"); });
    http_->set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) {
            plain(res, res.status, res.status == 404 ? "not found" : "error");
        }
    });

    for (size_t i = 0; i < kPageResourceCount; ++i) {
        const PageResource &resource = kPageResources[i];
        http_->Get(resource.path, [&resource](const httplib::Request &, httplib::Response &res) {
            res.set_content(reinterpret_cast<const char *>(resource.data), resource.size,
                            resource.contentType);
            if (std::strcmp(resource.path, "/") == 0) {
                // The page loads nothing but its own script, style, images and events.
                res.set_header("Content-Security-Policy",
                               "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "img-src 'self' blob:; connect-src 'self'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'");
            }
        });
    }

    http_->Get("/state", [this](const httplib::Request &, httplib::Response &res) {
        json(res, 200, hub_.snapshot());
    });

    http_->Get("/events", [this](const httplib::Request &, httplib::Response &res) {
        std::shared_ptr<Hub::Subscription> subscription = hub_.subscribe();
        if (subscription == nullptr) {
            plain(res, 503, "too many event streams open");
            return;
        }
        res.set_chunked_content_provider(
            "text/event-stream", [this, subscription](size_t offset, httplib::DataSink &sink) {
                try {
                    std::optional<std::string> text = hub_.next(*subscription, kStreamIdle);
                    if (!text) {
                        sink.done();  // bxhost is shutting down
                        return true;
                    }
                    std::string out = offset == 0 ? "retry: 1000\n\n" : "";
                    out += text->empty() ? ": idle\n\n" : *text;
                    return sink.write(out.data(), out.size());
                } catch (...) {
                    return false;
                }
            });
    });

    http_->Get(R"(/readers/([^/]*)/image\.png)",
               [this](const httplib::Request &req, httplib::Response &res) {
                   const int id = readerNumber(req.matches[1]);
                   if (id == 0 || !hub_.reader(id, false)) {
                       plain(res, 404, "no such reader");
                       return;
                   }
                   // The number only keeps caches apart: the latest image is always served.
                   if (req.has_param("seq") && !allDigits(req.get_param_value("seq"), 19)) {
                       plain(res, 400, "seq must be a number");
                       return;
                   }
                   std::shared_ptr<const Frame> frame = hub_.frame(id);
                   if (frame == nullptr) {
                       plain(res, 404, "no image yet");
                       return;
                   }
                   std::string error;
                   const std::string &png = frame->png(error);
                   if (!error.empty()) {
                       plain(res, 500, error);
                       return;
                   }
                   res.set_header("X-Frame", std::to_string(frame->number));
                   res.set_header("X-Size", std::to_string(frame->width) + " " +
                                                std::to_string(frame->height));
                   res.set_header("X-Resolution", std::to_string(frame->horizontalDpi) + " " +
                                                      std::to_string(frame->verticalDpi));
                   res.set_content(png, "image/png");
               });

    auto control = [this](const httplib::Request &req, httplib::Response &res) {
        const int id = readerNumber(req.matches[1]);
        const std::optional<std::string> reader = id == 0 ? std::nullopt : hub_.reader(id, true);
        if (!reader) {
            plain(res, 404, "no such reader attached");
            return;
        }
        if (!driver_ || session_ == nullptr) {
            plain(res, 503, "the plug-in is not running");
            return;
        }
        // The result goes the way the callbacks' events go, so that every page sees it in
        // order with them (no image of a reader after its stop).
        Report done;
        done.thread = gettid();
        done.reader = *reader;
        if (req.matches[2] == "start") {
            done.kind = Report::Kind::Started;
            done.code = driver_.startCapture(reader->c_str(), &Session::onStatus, &Session::onImage,
                                             nullptr);
        } else {
            done.kind = Report::Kind::Stopped;
            done.code = driver_.stopCapture(reader->c_str());
        }
        done.time = secondsSinceStart();  // when the call returned, as watch reports it
        const int32_t result = done.code;
        session_->report(std::move(done));
        json(res, 200, resultJson(*reader, result));
    };
    http_->Post(R"(/readers/([^/]*)/(start|stop))", control);
    http_->Get(R"(/readers/([^/]*)/(start|stop))",
               [](const httplib::Request &, httplib::Response &res) {
                   res.set_header("Allow", "POST");
                   plain(res, 405, "use POST");
               });
}

}  // namespace bxhost::view
