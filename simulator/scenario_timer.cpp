// The scenario timer: installs a parsed scenario and plays its timed plug events.
#include "simulator/scenario_timer.h"

#include <algorithm>
#include <cstdio>

#include "simulator/fingerprint/random.h"

namespace bxsim {

// Fills in each reader's unset options from the scenario's defaults, then plays the plug events
// against the engine. The calls run in order: install keeps the readers, startClockIfPending fixes
// time zero, applies what is due and starts a thread, and run applies the rest through applyDue.
// readers_, attached_ and plugs_ share one index, which TimedEvent::reader also uses. libraryLock
// guards all of this, and a changed epoch tells the thread to leave.
void ScenarioTimer::install(const Scenario &scenario) {
    state_.adopt(scenario);
    readers_ = scenario.readers;
    for (ScenarioReader &reader : readers_) {
        if (reader.fingerMs < 0) {
            reader.fingerMs = scenario.fingerMs;
        }
        if (reader.jitterPercent < 0) {
            reader.jitterPercent = static_cast<int32_t>(scenario.jitterPercent);
        }
        // Must come before the resolution fallback below, which reads the format settled here.
        if (!reader.hasFormat) {
            reader.format = scenario.format;
        }
        if (reader.fingers == 0) {
            reader.fingers = scenario.hand.fingers;
        }
        if (reader.turn == 0) {
            reader.turn = scenario.hand.turn;
        }
        if (!reader.hasQuality) {
            reader.quality = scenario.hand.quality;
        }
        if (reader.plugImages.empty() && scenario.images && !reader.replayed) {
            reader.plugImages.assign(1, scenario.images);
        }
        // dpiX alone decides for both axes, as the parser sets the two together.
        if (reader.dpiX == 0) {
            reader.dpiX = scenario.dpiX != 0 ? scenario.dpiX : reader.format.horizontalDpi;
            reader.dpiY = scenario.dpiY != 0 ? scenario.dpiY : reader.format.verticalDpi;
        }
    }
    plugs_.assign(readers_.size(), 0);
    attached_.assign(readers_.size(), nullptr);
    // Readers attached later by bxsim_attach take the finger keys after the scenario's.
    engine_.reserveFingerKeys(static_cast<uint32_t>(readers_.size()));
    clockPending_ = !readers_.empty();
}

void ScenarioTimer::startClockIfPending() {
    if (!clockPending_) {
        return;
    }
    clockPending_ = false;
    const auto start = Clock::now();
    pending_.clear();
    for (size_t i = 0; i < readers_.size(); ++i) {
        for (const PlugEvent &event : readers_[i].events) {
            pending_.push_back(TimedEvent{start + std::chrono::milliseconds(event.atMs), i,
                                          event.plug, event.recordingEnd});
        }
    }
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const TimedEvent &a, const TimedEvent &b) { return a.at < b.at; });
    // Readers plugged at 0 are there for the very first enumeration.
    applyDue(start);
    if (!pending_.empty()) {
        const uint64_t epoch = state_.epoch;
        try {
            thread_ = std::thread([this, epoch] { run(epoch); });
        } catch (...) {
            std::fprintf(stderr, "bxsim: no timer thread; timed plug events will not happen\n");
        }
    }
}

ScenarioTimer::Hold ScenarioTimer::applyDue(Clock::time_point now) {
    Hold hold;
    std::vector<TimedEvent> kept;
    bool applied = false;
    for (const TimedEvent &event : pending_) {
        if (event.at > now || hold.unplug) {
            kept.push_back(event);
            continue;
        }
        const ScenarioReader &plan = readers_[event.reader];
        std::shared_ptr<Reader> &current = attached_[event.reader];
        // A replayed unplug comes after the images recorded before it, however slowly the
        // host takes them (within a bound): the recorded order holds on any machine. Every
        // later event waits behind it.
        if (!event.plug && !event.recordingEnd && current && plan.replayed &&
            !current->exhausted() && now < event.at + kHoldUnplug) {
            hold.unplug = true;
            hold.until = event.at + kHoldUnplug;
            kept.push_back(event);
            continue;
        }
        // Where the recording ended, a reader leaves only once a grab asks for more than was
        // recorded: a host that waits for an image that will never come sees it go, while one
        // that stopped capturing keeps it, as the recorder did. It is its reader's last event,
        // so nothing waits behind it.
        if (event.recordingEnd && current &&
            !(current->exhausted() && engine_.anyGrabOn(*current))) {
            hold.end = true;
            kept.push_back(event);
            continue;
        }
        applied = true;
        if (event.plug && !current) {
            ReaderPlan attached;
            attached.device = plan.device;
            attached.fingerKey = static_cast<uint32_t>(event.reader);
            attached.format = plan.format;
            attached.hand = Hand{plan.fingers, plan.turn, plan.quality};
            attached.schedule = FingerSchedule{
                static_cast<uint32_t>(plan.fingerMs), static_cast<uint32_t>(plan.jitterPercent),
                bxfp::mix(state_.seed ^ bxfp::mix(event.reader + 1)), event.at};
            // A folder serves every plug; a replay has the images of each plug apart.
            const size_t plug = plugs_[event.reader]++;
            if (!plan.plugImages.empty()) {
                attached.files = plan.plugImages[std::min(plug, plan.plugImages.size() - 1)];
            }
            attached.fileDpiX = plan.dpiX;
            attached.fileDpiY = plan.dpiY;
            attached.replayed = plan.replayed;
            attached.replayOf = plan.replayOf;
            attached.holdsAtEnd = plan.hold && plan.replayed && plan.events.back().plug &&
                                  plugs_[event.reader] * 2 == plan.events.size() + 1;
            current = engine_.attach(std::move(attached));
        } else if (!event.plug && current) {
            if (event.recordingEnd && !state_.replayRanOut) {
                state_.replayRanOut = true;
                std::fprintf(stderr,
                             "bxsim: replay %s has run out: its recording ended there, so its "
                             "readers leave when asked for more than their last image (replay "
                             "DIR hold keeps them)\n",
                             plan.replayOf.c_str());
            }
            engine_.detachReader(*current);
            current.reset();
        }
    }
    if (applied) {
        pending_.swap(kept);
        engine_.wakeDetached();
        state_.changed.notify_all();
    }
    return hold;
}

void ScenarioTimer::run(uint64_t epoch) {
    Held lock;
    while (state_.epoch == epoch && !pending_.empty()) {
        const auto now = Clock::now();
        const Hold hold = applyDue(now);
        // The next event not yet due (pending_ stays in time order), or the end of a hold.
        auto next = Clock::time_point::max();
        for (const TimedEvent &event : pending_) {
            if (event.at > now) {
                next = event.at;
                break;
            }
        }
        if (hold.unplug) {
            next = std::min(next, hold.until);
        }
        if (!hold.unplug && !hold.end) {
            if (next != Clock::time_point::max()) {
                waitOnUntil(wake_, next);
            }
        } else if (next != Clock::time_point::max()) {
            // Every grab's start and end notifies `changed`: a hold is looked at again then.
            waitOnUntil(state_.changed, next);
        } else {
            waitOn(state_.changed);
        }
    }
}

// The caller has to change the epoch before letting go of the lock, or the thread wakes, finds
// nothing new and sleeps again. The result is not joinable if no thread was started.
std::thread ScenarioTimer::stop() {
    wake_.notify_all();
    state_.changed.notify_all();
    return std::move(thread_);
}

// Swapping with empty vectors also frees their memory. This drops the references to attached
// readers but does not detach them from the engine.
void ScenarioTimer::clear() {
    std::vector<ScenarioReader>().swap(readers_);
    std::vector<std::shared_ptr<Reader>>().swap(attached_);
    std::vector<TimedEvent>().swap(pending_);
    std::vector<size_t>().swap(plugs_);
    clockPending_ = false;
}

}  // namespace bxsim
