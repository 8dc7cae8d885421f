// The scenario timer: a loaded scenario's readers, plugged and unplugged at their times counted
// from the first ABSInitialize, by one thread that sleeps until the next event.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "simulator/grab_engine.h"
#include "simulator/library_lock.h"
#include "simulator/library_state.h"
#include "simulator/scenario.h"

namespace bxsim {

class ScenarioTimer {
  public:
    ScenarioTimer(LibraryState &state, GrabEngine &engine) : state_(state), engine_(engine) {}

    // Takes the scenario's settings into the library and keeps its readers for the clock.
    void install(const Scenario &scenario) BX_REQUIRES(libraryLock);
    // At ABSInitialize: the clock starts once per installed scenario; readers due at 0 are
    // attached now, the rest by the timer thread.
    void startClockIfPending() BX_REQUIRES(libraryLock);
    // Tells the timer to leave (it does once the epoch has moved on) and hands its thread over:
    // the caller joins it without the lock.
    std::thread stop() BX_REQUIRES(libraryLock);
    void clear() BX_REQUIRES(libraryLock);
    // The installed scenario's readers (a replay's included), plugged yet or not.
    size_t readerCount() const BX_REQUIRES(libraryLock) { return readers_.size(); }

  private:
    struct TimedEvent {
        Clock::time_point at;
        size_t reader;  // index into readers_
        bool plug;
        bool recordingEnd;  // a replayed reader leaving where its recording ended
    };

    // What applyDue left waiting for the host: an unplug until its plug's images are taken
    // (at most until `until`), or a leave where a recording ended until a grab asks for more.
    struct Hold {
        bool unplug = false;
        Clock::time_point until;
        bool end = false;
    };
    // Applies the events due by `now`, except those held for the host (see there).
    Hold applyDue(Clock::time_point now) BX_REQUIRES(libraryLock);
    static constexpr std::chrono::seconds kHoldUnplug{60};
    void run(uint64_t epoch) BX_EXCLUDES(libraryLock);

    LibraryState &state_;
    GrabEngine &engine_;
    std::vector<ScenarioReader> readers_ BX_GUARDED_BY(libraryLock);
    std::vector<std::shared_ptr<Reader>> attached_ BX_GUARDED_BY(libraryLock);  // or null
    std::vector<size_t> plugs_ BX_GUARDED_BY(libraryLock);        // plugs so far, per reader
    std::vector<TimedEvent> pending_ BX_GUARDED_BY(libraryLock);  // sorted once the clock runs
    bool clockPending_ BX_GUARDED_BY(libraryLock) = false;
    // The thread that plays pending_ (by reset, a new scenario and unload, through stop()).
    // Owner: the library. Rule: started by the clock with the lock, joined without it (stop()).
    std::thread thread_ BX_GUARDED_BY(libraryLock);
    // Owner: the timer thread. Rule: waits here with libraryLock for its next event (on the
    // state's `changed` while an unplug is held back); stop() wakes both.
    std::condition_variable wake_;
};

}  // namespace bxsim
