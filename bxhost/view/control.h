// The pages' Start and Stop, run on workers of the view's own instead of the server's threads:
// one lane per reader, whose commands run one at a time in the order they came, so that a reader
// library that is slow for one reader holds up that reader's commands only, never a request nor
// another reader. Each call's result goes the way the callbacks' events go (Session::report).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <thread>

#include "bxhost/loader.h"
#include "bxhost/session.h"
#include "threads/mutex.h"

namespace bxhost::view {

class Control {
  public:
    static constexpr size_t kWaiting = 4;  // commands queued behind a reader's call in flight
    static constexpr size_t kLanes = 16;   // readers with commands at once: a worker thread each

    enum class Command { Start, Stop };
    enum class Refusal { None, ReaderBusy, TooManyReaders, Closed, NoWorker };

    // `driver` and `session` outlive the Control.
    Control(Driver driver, Session &session) : driver_(driver), session_(session) {}
    // Joins every worker; close() first, or a call in flight is waited for without a bound.
    ~Control();
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    // Queues `command` for `reader` and returns at once; Refusal::None when it was queued.
    Refusal submit(const std::string &reader, Command command);

    // Drops the commands not begun, refuses new ones, and waits up to `bound` for the calls in
    // flight. Returns "" when none is left, else the calls still running ("stopCapture(Upek1)"):
    // their workers are let go and still use this object, which must then never be destroyed,
    // and the caller must abandon() rather than finalize under them.
    std::string close(std::chrono::milliseconds bound);

  private:
    struct Order {
        Command command;
        std::string reader;
    };
    struct Lane {
        std::deque<Order> waiting;
        bool running = false;        // a worker serves the lane (set by submit, cleared by it)
        const char *call = nullptr;  // the driver call in flight, for close's message
        std::thread worker;          // joined once !running, by submit or whoever forgets the lane
    };

    // Runs lane `key`'s orders until none is left.
    void work(const std::string &key);
    void run(const std::string &reader, Command command);
    // Joins the ended workers of lanes with nothing waiting and forgets those lanes.
    void forgetIdleLocked() BX_REQUIRES(mutex_);

    Driver driver_;  // set at construction, then only called
    Session &session_;
    bx::Mutex mutex_;    // guards lanes_ and closed_; never held across a driver call
    bx::CondVar ended_;  // a worker ended (close waits on it)
    std::map<std::string, Lane> lanes_ BX_GUARDED_BY(mutex_);  // one per reader, by its id
    bool closed_ BX_GUARDED_BY(mutex_) = false;
};

}  // namespace bxhost::view
