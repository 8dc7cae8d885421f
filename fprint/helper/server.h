// Runs in the helper process.
// The helper's side of the protocol: requests from the library read by the backend's own main
// context, pings and cancels served there, the others each on a thread of its own, replies
// written whole under one lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fprint/helper/backend.h"
#include "fprint/wire/helper_exit.h"
#include "fprint/wire/protocol.h"
#include "threads/mutex.h"

namespace bxfprint {

class Server {
  public:
    // run() on the helper's main thread; requests are read on the backend's thread, and served
    // there (pings, cancels) or on threads of their own.
    Server(int socket, Backend &backend);
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Before anything else: an unasked pong (id 0), the helper's first sign of life.
    static bool firstWord(int socket);
    bool hello(int32_t status);
    // Serves until the library asks for the end or goes away; the helper's exit status. The
    // backend is stopped when this returns kExitClean.
    int run();

  private:
    // Stops the backend and waits (bounded) for every request's thread; the exit status.
    int stop() BX_EXCLUDES(mutex_);
    // What comes on the socket, read as it comes on the backend thread; false: no more.
    bool readRequests();
    void take(const wire::Header &header, std::vector<unsigned char> payload);
    // Serving ends with `outcome`: an exit status, or kLibraryGone.
    void finish(int outcome) BX_EXCLUDES(mutex_);
    bool send(uint32_t type, uint32_t id, const void *first, size_t firstLength,
              const void *second = nullptr, size_t secondLength = 0) BX_EXCLUDES(writeMutex_);
    bool status(uint32_t id, int32_t result, uint32_t value = 0);
    // Starts a thread for a request that waits on libfprint.
    bool serveAside(wire::Header header, std::vector<unsigned char> payload) BX_EXCLUDES(mutex_);
    void serve(const wire::Header &header, const std::vector<unsigned char> &payload);
    void serveGrab(uint32_t id, const uint32_t *words);
    void serveEnumerate(uint32_t id);
    // Says on stderr why the list is empty, where the machine can tell.
    void tellWhyNoReader(const std::vector<std::string> &imageless) BX_EXCLUDES(mutex_);
    void finished() BX_EXCLUDES(mutex_);

    static constexpr int kServing = -1;
    static constexpr int kLibraryGone = -2;

    const int socket_;
    Backend &backend_;
    bx::Mutex writeMutex_;  // one frame at a time on the socket; never held with mutex_
    // Guards workers_, toldWhy_ and outcome_; stop() waits on idle_ for workers, run() on over_
    // for the outcome.
    bx::Mutex mutex_;
    bx::CondVar idle_;
    bx::CondVar over_;
    int outcome_ BX_GUARDED_BY(mutex_) = kServing;
    // The request being read: touched only by readRequests(), on the backend thread.
    unsigned char inbox_[sizeof(wire::Header) + wire::kMaxDeviceString] = {};
    size_t have_ = 0;
    bool inboxHeader_ = false;  // header_ is read and checked; its payload comes next
    wire::Header header_{};
    bool stopping_ = false;  // a shutdown runs: only pings are answered
    // Threads serving a request: each started detached by serveAside() and counted here until it
    // has written its reply; the process ends with _exit, never by joining them.
    int workers_ BX_GUARDED_BY(mutex_) = 0;
    std::string toldWhy_ BX_GUARDED_BY(mutex_);  // the cause of an empty list said last
};

}  // namespace bxfprint
