// bxhost check --interactive: what it asks the person at the station, with a countdown on
// stderr, and the unplug and replug it then checks.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "bxhost/check/checker.h"
#include "bxhost/host.h"
#include "bxhost/plugin_abi.h"

namespace bxhost {

// A plain countdown: the condition handed on is never met, so the wait ends when the seconds are
// over or a signal has come. The answer is dropped because it is false in both cases.
void Checker::prompt(const std::string &text, double seconds) {
    promptUntil(text, seconds, [] { return false; });
}

// Waits in slices of at most one second, so that the countdown can be redrawn between them. True
// means that done() was met; false means time over or a signal, which a caller tells apart by
// asking interrupted(), as checkUnplugReplug does.
bool Checker::promptUntil(const std::string &text, double seconds,
                          const std::function<bool()> &done) {
    const bool terminal = isatty(STDERR_FILENO) != 0;
    std::fprintf(stderr, "bxhost: %s (%.0f s)\n", text.c_str(), seconds);
    const Clock::time_point deadline = after(seconds);
    bool met = false;
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0 || interrupted()) {
            break;
        }
        if (terminal) {
            // Rounded up, so that 2.3 s left shows as 3 and the count does not reach 0 while there
            // is still time.
            std::fprintf(stderr, "\r  %3.0f s left ", std::ceil(left));
        }
        if (waitFor(done, std::min(1.0, left))) {
            met = true;
            break;
        }
    }
    if (terminal) {
        std::fprintf(stderr, "\r              \r");
    }
    return met;
}

void Checker::checkUnplugReplug(const std::string &reader) {
    const double bound = std::max(30.0, options_.timeout);
    auto unplugged = [&] { return gone(reader); };
    if (!promptUntil("unplug reader " + reader, bound, unplugged)) {
        if (interrupted()) {
            skip("unplug", reader, "interrupted while waiting for the unplug");
        } else {
            failure("unplug", reader, "no event 20 within " + std::to_string(int(bound)) + " s");
        }
        return;
    }
    pass("unplug", reader, "event 20 came");
    // The id stays known while its event 20 is being delivered and goes once the callback has
    // returned, a moment bxhost cannot see: ask until it has gone, within the bound.
    Driver driver = driver_;
    const std::string id = reader;
    const Clock::time_point deadline = after(options_.timeout);
    int32_t stop = kOk;
    for (;;) {
        stop = call("unknown after unplug", reader, "stopCapture(" + id + ")",
                    [driver, id]() mutable { return driver.stopCapture(id.c_str()); });
        // -12 shows that the id is still known, so that answer alone is worth asking again.
        // Another code, the deadline or a signal ends the loop.
        if (stop != kNotCapturing || Clock::now() >= deadline || interrupted()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stop == kSensorNotFound) {
        pass("unknown after unplug", reader, "stopCapture answers -4 after its event 20");
    } else {
        failure("unknown after unplug", reader,
                "stopCapture after its event 20 answered " + codeText(stop) + ", not -4");
    }
    std::set<std::string> known;
    for (const PlugEvent &event : recorder_.plugs()) {
        known.insert(event.reader);
    }
    const size_t before = recorder_.plugs().size();
    std::string fresh;
    // Looks at the events from index `before` on: with 5 logged, it starts at the sixth. The first
    // 21 found there gives the id, whichever reader sent it, since the old id cannot be used to
    // match a reader expected under a new one.
    auto replugged = [&] {
        const std::vector<PlugEvent> plugs = recorder_.plugs();
        for (size_t i = before; i < plugs.size(); ++i) {
            if (plugs[i].code == kPlugged) {
                fresh = plugs[i].reader;
                return true;
            }
        }
        return false;
    };
    if (!promptUntil("plug reader " + reader + " in again", bound, replugged)) {
        if (interrupted()) {
            skip("replug", reader, "interrupted while waiting for the replug");
        } else {
            failure("replug", reader, "no event 21 within " + std::to_string(int(bound)) + " s");
        }
        return;
    }
    if (known.count(fresh) != 0) {
        failure("replug", reader, "it came back as " + fresh + ", an id given before");
    } else {
        pass("replug", reader, "event 21 came, with the new id " + fresh);
    }
    // checkThreadPerReader goes through checked_ next and leaves out the old id, for which gone()
    // is now true. With this entry the reader takes part again under its new id.
    checked_.insert(fresh);
}

}  // namespace bxhost
