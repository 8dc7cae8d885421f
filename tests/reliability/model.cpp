// The model's rules, one check per callback.
#include "model.h"

#include <cstdlib>
#include <cstring>

namespace bxtest {

// Checks each driver callback against what is remembered about its reader and stores every broken
// rule as text, up to a limit. The static callbacks pass to the single instance, which first
// judges the event under mutex_ and then runs the test's action without it. Calls bracketing the
// host's starts and stops stamp readers from one shared counter, and the quiet flag worked out
// from those stamps is what captureEvent later tests. Tests sleep in waitFor until an event
// changes the counts.
Model &Model::instance() {
    static Model *model = new Model;  // never destroyed: capture threads may outlive main
    return *model;
}

// sequence_ keeps counting too: only the order of its values matters, and the readers holding old
// ones are gone.
void Model::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    readers_.clear();
    order_.clear();
    counts_ = Counts{};
    violations_.clear();
    action_ = nullptr;
    // lastNumber_ stays: ids keep increasing across scenarios of one process.
}

void Model::plug(const char *id, int32_t event) {
    // With event 21 a null id is reported as badly formed, since "(null)" lacks the Upek prefix;
    // the action gets an empty string instead.
    instance().plugEvent(id != nullptr ? id : "(null)", event);
    instance().act(Plug, id != nullptr ? id : "", event);
}

void Model::status(const char *id, int32_t event) {
    instance().captureEvent(Status, id != nullptr ? id : "(null)", event);
    instance().act(Status, id != nullptr ? id : "", event);
}

void Model::image(const char *id, int32_t width, int32_t height, const unsigned char *pixels,
                  int32_t, int32_t) {
    if (width <= 0 || height <= 0 || pixels == nullptr) {
        // The lock must end with this block, because captureEvent below takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(instance().mutex_);
        instance().violate("image with no pixels for " + std::string(id != nullptr ? id : ""));
    } else {
        // Touch the first and last pixel: they must be readable during the call.
        volatile unsigned char edge = pixels[0] ^ pixels[static_cast<size_t>(width) * height - 1];
        (void)edge;
    }
    instance().captureEvent(Image, id != nullptr ? id : "(null)", 0);
    instance().act(Image, id != nullptr ? id : "", 0);
}

void Model::setAction(Action action) {
    std::lock_guard<std::mutex> lock(mutex_);
    action_ = std::move(action);
}

void Model::act(Kind kind, const std::string &id, int32_t code) {
    // The action runs from a copy, so it may itself call setAction or other locking methods. A
    // copy already taken can still run after setAction has replaced the original.
    Action action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        action = action_;
    }
    if (action) {
        action(kind, id, code);
    }
}

void Model::violate(const std::string &what) {
    // Violations past the 64th are dropped, which bounds memory when a rule breaks on every
    // callback.
    if (violations_.size() < 64) {
        violations_.push_back(what);
    }
    if (std::getenv("BX_MODEL_ABORT") != nullptr) {
        std::abort();  // the fuzz target wants the stack of the first broken rule
    }
}

void Model::deleteUnplugged() {
    // Entries are marked, not erased, so a late callback is reported as coming after deletion and
    // not as an unknown id.
    for (auto &[id, reader] : readers_) {
        if (reader.state == State::Unplugged) {
            reader.state = State::Deleted;
        }
    }
}

void Model::plugEvent(const std::string &id, int32_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The monitor deletes a gone reader before it sends its next event.
    deleteUnplugged();
    if (event == 21) {
        ++counts_.plugged;
        char *end = nullptr;
        // Upek12 gives 12 with end at the terminator. Upek alone gives 0, Upek12x leaves end on
        // the x, and another prefix gives -1: all are badly formed. Ten characters leave room for
        // six digits.
        const long number = id.rfind("Upek", 0) == 0 ? std::strtol(id.c_str() + 4, &end, 10) : -1;
        if (number <= 0 || end == nullptr || *end != '\0' || id.size() > 10) {
            violate("badly formed id " + id);
        } else if (number <= lastNumber_) {
            violate("id " + id + " not above the last one given, Upek" +
                    std::to_string(lastNumber_));
        } else {
            lastNumber_ = number;
        }
        if (readers_.count(id) != 0) {
            violate("id " + id + " given twice");
        }
        // A repeated id starts again from a fresh Reader, so later events are judged from the
        // newest 21.
        readers_[id] = Reader{};
        order_.push_back(id);
    } else if (event == 20) {
        ++counts_.unplugged;
        auto it = readers_.find(id);
        if (it == readers_.end()) {
            violate("event 20 for " + id + " that never had 21");
        } else if (it->second.state != State::Live) {
            violate("second event 20 for " + id);
        } else {
            // Capture callbacks are still accepted in this state; the next plug event or passEnded
            // turns it into Deleted.
            it->second.state = State::Unplugged;
        }
    } else {
        violate("plug event " + std::to_string(event) + " for " + id);
    }
    changed_.notify_all();
}

void Model::captureEvent(Kind kind, const std::string &id, int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the lookup, so callbacks for unknown ids are included.
    kind == Image ? ++counts_.images : ++counts_.statuses;
    auto it = readers_.find(id);
    if (it == readers_.end()) {
        violate("capture callback for unknown id " + id);
        return;
    }
    Reader &reader = it->second;
    if (reader.state == State::Deleted) {
        violate("capture callback for " + id + " after its reader was deleted");
    }
    if (reader.quiet) {
        violate("capture callback for " + id + " after its stop returned");
    }
    if (kind == Image) {
        if (!reader.fingerDown) {
            violate("image for " + id + " outside 11 .. 10");
        }
    } else if (code == 11) {
        if (reader.fingerDown) {
            violate("11 twice for " + id);
        }
        // The flag follows the event even after a violation, so 11, 11, 10 reports only the second
        // 11.
        reader.fingerDown = true;
    } else if (code == 10) {
        if (!reader.fingerDown) {
            violate("10 without 11 for " + id);
        }
        reader.fingerDown = false;
    } else {
        violate("status event " + std::to_string(code) + " for " + id);
    }
    changed_.notify_all();
}

void Model::startBegins(const std::string &id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = readers_.find(id);
    if (it != readers_.end()) {
        ++it->second.startsInFlight;
        it->second.lastStartBegun = ++sequence_;
        // Cleared before the driver is called, as callbacks may arrive before startCapture
        // returns.
        it->second.quiet = false;
    }
}

void Model::startEnds(const std::string &id, int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = readers_.find(id);
    if (it != readers_.end()) {
        --it->second.startsInFlight;
        if (result == 0) {
            it->second.lastStartSucceeded = ++sequence_;
        }
    }
}

uint64_t Model::stopBegins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++sequence_;
}

void Model::stopEnds(const std::string &id, uint64_t began, int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = readers_.find(id);
    if (result != 0 || it == readers_.end()) {
        return;
    }
    Reader &reader = it->second;
    // Silence is demanded only if no start overlaps or follows the stop. Start begun at 1,
    // succeeded at 2, stop begun at 3: quiet. If the start succeeds at 4 instead, or another
    // begins at 4, the stop may have missed it and the reader stays free to report.
    if (reader.startsInFlight == 0 && reader.lastStartBegun < began &&
        reader.lastStartSucceeded < began) {
        reader.quiet = true;
    }
}

void Model::passEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    deleteUnplugged();
}

void Model::sessionEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[id, reader] : readers_) {
        reader.state = State::Deleted;
    }
}

std::vector<std::string> Model::liveIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    // Walks order_ because the map sorts ids as text, which puts Upek10 before Upek9.
    for (const std::string &id : order_) {
        if (readers_[id].state == State::Live) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::string> Model::goneIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const std::string &id : order_) {
        if (readers_[id].state != State::Live) {
            ids.push_back(id);
        }
    }
    return ids;
}

Model::Counts Model::counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

bool Model::waitFor(const std::function<bool(const Counts &)> &done,
                    std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping and after each wake-up, with mutex_ held, so done
    // must not call a Model method that locks.
    return changed_.wait_for(lock, bound, [&] { return done(counts_); });
}

std::vector<std::string> Model::violations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

}  // namespace bxtest
