// The one event loop of the commands that run a session (list, watch, capture, record, view):
// it waits for the session's events, hands each batch to the command, and wakes the command at
// the times it asks for; the command's plan comes before it and its report after.
#pragma once

#include <deque>

#include "bxhost/events.h"
#include "bxhost/host.h"
#include "bxhost/session.h"

namespace bxhost {

// A command's side of the loop; every call comes on the main thread.
class EventHandler {
  public:
    virtual ~EventHandler() = default;

    // The latest time to be woken even if no event comes: the command's timed wake-ups, each
    // explicit here and nowhere else (capture's status line on a terminal, the end of the
    // first enumeration pass for list, capture and record, --wait for list and capture,
    // --seconds for watch, capture and record). forever() for none. Asked before each wait.
    virtual Clock::time_point wakeAt() = 0;

    // One batch of events, in the order they happened; empty when the time woke the loop.
    virtual void handle(const std::deque<Report> &events) = 0;

    // Whether the command's work is over; asked after each batch.
    virtual bool done() = 0;
};

// Why the loop ended.
enum class LoopEnd {
    OutputGone,   // standard output went away (only when the loop watches it)
    Interrupted,  // a signal came
    Done,         // the handler said so
};

// Runs the loop until it ends as above, checked in that order after each batch.
// `watchOutput`: whether a closed standard output ends it (watch and capture).
LoopEnd runEventLoop(Session &session, EventHandler &handler, bool watchOutput);

}  // namespace bxhost
