// The view's HTTP server: the page, the event stream, the images and the Start/Stop requests, on
// libmicrohttpd's event-driven threads, every request checked by origin.h's policy and the run's
// token first. Every client is bounded: connections in all, memory per connection (request line
// and headers included), idle time, and the time to send a whole request however it trickles;
// a slow client holds no thread, and stop() ends every connection at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bxhost/loader.h"
#include "bxhost/session.h"
#include "bxhost/view/control.h"
#include "bxhost/view/hub.h"
#include "bxhost/view/origin.h"
#include "bxhost/view/page.h"
#include "threads/mutex.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace bxhost::view {

class Server {
  public:
    // Open at once; more wait in the backlog. Room for hundreds of clients that trickle (each
    // costs a socket and kConnectionMemory, not a thread) beside the pages.
    static constexpr unsigned kConnections = 256;
    static constexpr size_t kConnectionMemory = 32 * 1024;  // per connection: headers and buffers
    static constexpr unsigned kIdleSeconds = 10;            // a connection silent this long ends
    // A request (line, headers and body) not complete this long after its connection opened, or
    // after the connection's previous request, is closed: however a client trickles its bytes,
    // it holds its place no longer.
    static constexpr unsigned kRequestSeconds = 5;
    static constexpr unsigned kThreads = 4;  // event-driven; none per connection

    // `token`: the run's secret (see token.h), required of every request.
    Server(Hub &hub, std::string token);
    ~Server();  // stops, if still running
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens on `address` (requests queue up until start). A failure names the
    // address.
    Status bind(const ListenAddress &address);
    int port() const { return port_; }

    // Serves on libmicrohttpd's threads. Start and Stop are answered at once (202) and queued
    // for a worker of their reader (control.h), which calls `driver` and reports the result
    // through `session`; they are answered 503 when the driver is null (the plug-in did not load
    // or initialize failed).
    Status start(Driver driver, Session *session);

    // How long stop() waits for a Start or Stop whose driver call is under way.
    static constexpr std::chrono::seconds kCallsEnd{30};

    // Ends every connection, joins the server's threads (close the hub first, so that event
    // streams end) and waits up to kCallsEnd for the driver calls in flight; no driver call
    // follows it. A failure says why the plug-in cannot be finalized: a call still running, in
    // which case the caller must abandon().
    Status stop();

    // libmicrohttpd's callbacks (C linkage through static functions in server.cpp).
    struct Stream;
    int answer(MHD_Connection *connection, const char *url, const char *method, const char *upload,
               size_t *uploadSize, void **state);
    long readStream(Stream &stream, char *into, size_t room);
    void streamEnded(Stream *stream);
    void connectionOpened(MHD_Connection *connection);
    void connectionClosed(MHD_Connection *connection);
    // The connection's request is complete (disarms its deadline) or answered (arms it again
    // for the next request on the connection).
    void requestComplete(MHD_Connection *connection);
    void requestAnswered(MHD_Connection *connection);

  private:
    // answer()'s routes, once the request is whole and admitted (Host, token, Origin).
    int route(MHD_Connection *connection, const std::string &path, bool get, bool post,
              bool tokenInUrl);
    int page(MHD_Connection *connection, const PageResource &resource, bool tokenInUrl);
    int openStream(MHD_Connection *connection);
    int image(MHD_Connection *connection, int id);
    int command(MHD_Connection *connection, int id, const std::string &action);

    void resumeStreams();
    // Closes the connections whose request is overdue.
    void closeOverdue();

    // A connection's socket as this server holds it: its own descriptor of the socket (a
    // duplicate, so that it names that socket whatever libmicrohttpd has closed meanwhile), and
    // when its request must be complete.
    struct Deadline {
        int socket = -1;
        bool armed = false;
        std::chrono::steady_clock::time_point due;
    };

    Hub &hub_;
    const std::string token_;
    std::string cookieName_;  // set by bind: one cookie per port
    int listenFd_ = -1;       // set by bind, handed to the daemon by start
    int port_ = 0;            // set by bind
    // Start and Stop's workers: made by start before the daemon exists when there is a driver,
    // used by the server's threads, closed by stop after the daemon has ended.
    std::unique_ptr<Control> control_;
    MHD_Daemon *daemon_ = nullptr;  // set by start, cleared by stop (main thread only)
    // Guards streams_ and each stream's `suspended`. Lock order: this, then the hub's lock
    // (readStream polls the hub under it), then libmicrohttpd's own (suspend and resume).
    std::mutex mutex_;
    std::vector<Stream *> streams_;  // open event streams
    // Resumes suspended streams on every hub change and closes overdue requests at least once
    // a second; started by start, joined by stop.
    std::thread resumer_;
    // Guards deadlines_. A leaf: nothing is called under it but shutdown(2) and close(2), so
    // libmicrohttpd's threads may take it in their callbacks.
    bx::Mutex deadlinesMutex_;
    std::map<MHD_Connection *, Deadline> deadlines_ BX_GUARDED_BY(deadlinesMutex_);
};

}  // namespace bxhost::view
