// The view's HTTP server: the page, the event stream, the images and the Start/Stop requests,
// on cpp-httplib's own threads, every request checked by origin.h's policy first.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bxhost/loader.h"
#include "bxhost/session.h"
#include "bxhost/view/hub.h"
#include "bxhost/view/origin.h"

namespace httplib {
class Server;
}

namespace bxhost::view {

class Server {
  public:
    explicit Server(Hub &hub);
    ~Server();  // stops and joins, if still running
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens on `address` (requests queue up until start). Returns "" or a one-line
    // error.
    std::string bind(const ListenAddress &address);
    int port() const { return port_; }

    // Serves on a thread of its own; Start and Stop call `driver` and report their results
    // through `session`, or answer 503 when the driver is null (the plug-in did not load or
    // initialize failed).
    void start(Driver driver, Session *session);

    // Stops accepting, waits for every request being served to end (close the hub first, so
    // that event streams end) and joins the server's threads. No driver call follows it.
    void stop();

  private:
    void routes();

    Hub &hub_;
    std::unique_ptr<httplib::Server> http_;
    Driver driver_;               // set by start before the server thread exists, then only called
    Session *session_ = nullptr;  // set by start like driver_; outlives the server
    int port_ = 0;                // set by bind
    std::thread thread_;          // owned by this object: runs the accept loop, joined by stop
    std::mutex mutex_;            // guards finished_; stop waits on finishedWake_
    std::condition_variable finishedWake_;
    bool finished_ = false;  // the accept loop has returned
};

}  // namespace bxhost::view
