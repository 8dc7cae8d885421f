// Runs in the host's process (libbsapi.so).
// One helper process seen from the library: its socket, the calls waiting for its replies (which
// read it themselves), the thread that reads it while none does, and its end. A helper that breaks
// the protocol, dies or stops answering fails every call in flight at once and is never spoken to
// again.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fprint/library/spawn.h"
#include "fprint/wire/bounds.h"
#include "fprint/wire/protocol.h"
#include "reader/bsapi.h"
#include "threads/mutex.h"

namespace bxfprint {

class HelperLink {
  public:
    // Which thread may call what: start() and end() by the library's supervisor (and
    // ABSInitialize/ABSTerminate); the calls by any host thread, concurrently, also from inside
    // a grab's progress callback (which runs on the grabbing thread with no lock of ours held).
    // `role` names the helper in what the library says on stderr ("the listing helper").
    // `onDeath(fault)` runs once when the helper is given up on or ends, on whichever thread
    // found it so, with no lock of ours held, and before any call sees it dead; `fault`: it was
    // not the library's own end().
    HelperLink(uint32_t number, Bounds bounds, std::string role,
               std::function<void(bool fault)> onDeath);
    ~HelperLink();
    HelperLink(const HelperLink &) = delete;
    HelperLink &operator=(const HelperLink &) = delete;

    // Spawns the helper and waits (bounded) for its hello. 0, or the status that says why not;
    // on failure the helper is already ended. `which`: the helper's argument (spawn.h).
    int32_t start(const std::string &path, const char *which = kListingHelper);
    // Ends the helper: asks it to shut down when `gracefully` (bounded), kills it otherwise or
    // when it does not exit, reaps it and closes every descriptor. One caller at a time (the
    // link's owner); a repeat does nothing.
    void end(bool gracefully);

    // The helper number: this library process numbers its helpers from 1, never twice.
    uint32_t number() const { return number_; }
    // The helper is gone or given up on: every call fails from now on.
    bool dead();
    // Monotonic ms the helper has run (from its hello to its death or now).
    uint64_t lifetimeMs();

    int32_t enumerate(std::vector<std::string> &devices);
    int32_t open(const std::string &device, uint32_t *handle);
    int32_t close(uint32_t handle);
    // A grab; when the helper dies during it, kRemoved at once.
    int32_t grab(uint32_t handle, AbsOperation *operation, AbsImage **image);
    int32_t cancel(uint32_t handle, uint32_t operationNumber);

  private:
    // A helper's life as the link sees it; moveTo() is the one mover, along these steps:
    //   Spawning -> Spoken            its first word (an unasked pong) came
    //   Spawning, Spoken -> Running   its hello came: it takes calls
    //   Running -> Ending             end() asked it to shut down: it still answers, and is watched
    //   Spawning..Ending -> Dying     given up on (giveUp): signalled, its socket shut
    //   Dying -> Dead                 the supervisor has been told: calls fail from here on
    //   Dead -> Reaping               end() took the pid over: it is never signalled again
    //   Reaping -> Ended              reaped, its descriptors closed
    enum class State { kSpawning, kSpoken, kRunning, kEnding, kDying, kDead, kReaping, kEnded };
    struct Pending;

    static bool isStep(State from, State to);
    void moveTo(State to) BX_REQUIRES(mutex_);
    // Takes calls (and their replies): running, or ending and still answering.
    bool serving() const BX_REQUIRES(mutex_) {
        return state_ == State::kRunning || state_ == State::kEnding;
    }
    // Waits (bounded) while a death is being told to the supervisor.
    void settleDeath() BX_REQUIRES(mutex_);

    std::shared_ptr<Pending> await(uint32_t request, uint32_t handle, uint32_t number)
        BX_EXCLUDES(mutex_);
    void forget(const std::shared_ptr<Pending> &pending) BX_EXCLUDES(mutex_);
    bool send(uint32_t type, uint32_t id, const void *payload, size_t length)
        BX_EXCLUDES(writeMutex_);
    int32_t call(uint32_t type, const void *payload, size_t length, uint32_t handle, uint32_t waits,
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
    void receive();
    // Until `done()` (tested with mutex_ held) or `deadline` (nullptr: none) has passed: false
    // then. While no other thread reads the socket this one does, so what it waits for reaches it
    // with no thread in between.
    template <typename Done>
    bool readUntil(const timespec *deadline, Done done) BX_REQUIRES(mutex_);
    // One wait on the socket and what it brought, by the thread that reads it now (reading_), for
    // at most `capMs` (-1: as the ping clock says); false once the helper is given up on or ended.
    bool readOnce(int64_t capMs) BX_EXCLUDES(mutex_);
    bool deliver(wire::Message &message) BX_EXCLUDES(mutex_);

    const uint32_t number_;
    const Bounds bounds_;
    const std::string role_;
    const std::function<void(bool)> onDeath_;  // called once, with no lock of ours held

    bx::Mutex writeMutex_;  // one frame at a time on the socket; never held with mutex_
    bx::Mutex mutex_;       // guards the state and the calls in flight; waiters use changed_
    bx::CondVar changed_;
    State state_ BX_GUARDED_BY(mutex_) = State::kSpawning;
    int32_t hello_ BX_GUARDED_BY(mutex_) = 0;
    char why_[256] BX_GUARDED_BY(mutex_) = "";  // the cause of a death, formatted by die()
    bool fault_ BX_GUARDED_BY(mutex_) = false;  // why it died: a fault, not the library's end()
    std::map<uint32_t, std::shared_ptr<Pending>> pending_ BX_GUARDED_BY(mutex_);
    uint32_t nextId_ BX_GUARDED_BY(mutex_) = 1;
    timespec startedAt_ BX_GUARDED_BY(mutex_){};
    timespec diedAt_ BX_GUARDED_BY(mutex_){};
    // A thread reads the socket now: a call waiting for its reply, or the receiving thread while
    // no call is in flight. Taken and given back under mutex_, never after the helper is given up
    // on (end() waits for it to be given back before it closes anything).
    bool reading_ BX_GUARDED_BY(mutex_) = false;
    // The reader's alone (see reading_): what it has decoded, and when a silent helper with calls
    // in flight is pinged (a period after its last word) and given up on.
    wire::Decoder decoder_;
    timespec pingDue_{};
    bool pinged_ = false;
    timespec pingDeadline_{};

    Child child_;  // set by start(); its pid and pidfd released by end() only
    // The receiving thread: reads the helper's messages while no call does (a hello, an end, a
    // death); started by start(), joined by end().
    std::thread receiver_;
};

}  // namespace bxfprint
