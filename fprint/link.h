// One helper process seen from the library: its socket, the calls waiting for its replies, the
// thread that reads them, and its end. A helper that breaks the protocol, dies or stops
// answering fails every call in flight at once and is never spoken to again.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fprint/protocol.h"
#include "fprint/spawn.h"
#include "reader/bsapi.h"
#include "threads/mutex.h"

namespace bxfprint {

// Bounds of a link, in ms. `device` is the helper's own bound on each wait on libfprint; a reply
// that needs k such waits comes within k * device + alive. A helper that sends nothing for
// `alive` after a ping counts as hung. `start`: a new helper's first word (sent before it loads
// libfprint) comes within it.
struct LinkBounds {
    uint32_t device;
    uint32_t alive;
    uint32_t start;
    uint32_t replyWithin(uint32_t waits) const { return waits * device + alive; }
};

class HelperLink {
  public:
    // Which thread may call what: start() and end() by the library's supervisor (and
    // ABSInitialize/ABSTerminate); the calls by any host thread, concurrently, also from inside
    // a grab's progress callback (which runs on the grabbing thread with no lock of ours held).
    // `role` names the helper in what the library says on stderr ("the listing helper").
    HelperLink(uint32_t generation, LinkBounds bounds, std::string role,
               std::function<void()> onDeath);
    ~HelperLink();
    HelperLink(const HelperLink &) = delete;
    HelperLink &operator=(const HelperLink &) = delete;

    // Spawns the helper and waits (bounded) for its hello. 0, or the status that says why not;
    // on failure the helper is already ended. `which`: the helper's argument (spawn.h).
    int32_t start(const std::string &path, const char *which = kListingHelper);
    // Ends the helper: asks it to shut down when `gracefully` (bounded), kills it otherwise or
    // when it does not exit, reaps it and closes every descriptor. Idempotent.
    void end(bool gracefully);

    uint32_t generation() const { return generation_; }
    // The helper is gone or given up on: every call fails from now on.
    bool dead();
    // Monotonic ms the helper has run (from its hello to its death or now).
    uint64_t lifetimeMs();

    int32_t enumerate(std::vector<std::string> &devices);
    int32_t open(const std::string &device, uint32_t *remote);
    int32_t close(uint32_t remote);
    // A grab; when the helper dies during it, kRemoved at once.
    int32_t grab(uint32_t remote, AbsOperation *operation, AbsImage **image);
    int32_t cancel(uint32_t remote, uint32_t operationNumber);

  private:
    enum class State { kStarting, kRunning, kDead };
    struct Pending;

    std::shared_ptr<Pending> await(uint32_t request, uint32_t remote, uint32_t number)
        BX_EXCLUDES(mutex_);
    void forget(const std::shared_ptr<Pending> &pending) BX_EXCLUDES(mutex_);
    bool send(uint32_t type, uint32_t id, const void *payload, size_t length)
        BX_EXCLUDES(writeMutex_);
    int32_t call(uint32_t type, const void *payload, size_t length, uint32_t remote, uint32_t waits,
                 std::shared_ptr<Pending> *out);
    // The helper is given up on, for the cause that `format` says (kept for end() to tell).
    void die(const char *format, ...) BX_EXCLUDES(mutex_) __attribute__((format(printf, 2, 3)));
    // The end of a helper the library itself ends: no fault, nothing to tell.
    void retire() BX_EXCLUDES(mutex_);
    // The helper ended by itself (`how`): a fault unless it was asked to end.
    void ended(const char *how) BX_EXCLUDES(mutex_);
    void giveUp(bool fault, const char *format, va_list arguments) BX_EXCLUDES(mutex_);
    // Tells on stderr why a helper was given up on and how it ended; once, from end().
    void tell(pid_t pid, int waitStatus, bool reaped);
    void read();
    bool deliver(wire::Message &message) BX_EXCLUDES(mutex_);

    const uint32_t generation_;
    const LinkBounds bounds_;
    const std::string role_;
    const std::function<void()> onDeath_;  // called once, with no lock of ours held

    bx::Mutex writeMutex_;  // one frame at a time on the socket; never held with mutex_
    bx::Mutex mutex_;       // guards the state and the calls in flight; waiters use changed_
    bx::CondVar changed_;
    State state_ BX_GUARDED_BY(mutex_) = State::kStarting;
    int32_t hello_ BX_GUARDED_BY(mutex_) = 0;
    char why_[256] BX_GUARDED_BY(mutex_) = "";    // the cause of a death, formatted by die()
    bool fault_ BX_GUARDED_BY(mutex_) = false;    // the helper died of a fault, not by end()
    bool spoke_ BX_GUARDED_BY(mutex_) = false;    // its first word has come (see LinkBounds)
    bool reaping_ BX_GUARDED_BY(mutex_) = false;  // end() owns the pid now: no more signals
    bool ending_ BX_GUARDED_BY(mutex_) = false;   // a shutdown was asked: the helper is watched
    std::map<uint32_t, std::shared_ptr<Pending>> pending_ BX_GUARDED_BY(mutex_);
    uint32_t nextId_ BX_GUARDED_BY(mutex_) = 1;
    timespec startedAt_ BX_GUARDED_BY(mutex_){};
    timespec diedAt_ BX_GUARDED_BY(mutex_){};

    Child child_;         // set by start(); its pid and pidfd released by end() only
    bool ended_ = false;  // end() has run; touched by end() only
    std::thread reader_;  // reads the helper's messages; started by start(), joined by end()
};

}  // namespace bxfprint
