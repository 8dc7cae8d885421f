// bxhost watch: every event as it happens, until Ctrl-C, --seconds, or a closed output.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bxhost/commands.h"
#include "bxhost/events.h"
#include "bxhost/host.h"

namespace bxhost {

int runWatch(SignalWatcher &signals, const Options &options) {
    Host host(signals, options);
    SessionConfig config;
    config.startOnPlug = options.start;
    if (const Status opened = host.open(config); !opened) {
        return opened.exitCode();
    }
    OutputWatcher outputWatcher(host.session());  // ended before the session is
    std::optional<Clock::time_point> deadline;    // none: until interrupted
    if (options.seconds > 0) {
        deadline = after(options.seconds);
    }
    std::vector<std::string> capturing;
    bool startFailed = false;
    // Without --start only plugs come: a person at a terminal is told once why nothing more does.
    bool hinted = options.start || options.json || options.verbosity == Verbosity::Quiet ||
                  !isatty(STDOUT_FILENO);
    OutputState output = OutputState::Ok;
    // Once a signal came, the rest of a batch is not shown: whoever pressed Ctrl-C wants watch to
    // end, and a slow reader of the output must not keep it running. When the time is up every
    // event the plug-in gave until finalize is shown (the queue bounds them): the capture ends
    // between images, and a log of the run must not lose the last image's events.
    auto ending = [&] { return host.session().interruption() != 0; };
    auto show = [&](const std::deque<Report> &events) {
        for (const Report &event : events) {
            if (ending() && event.kind != Report::Kind::Started) {
                continue;
            }
            if (event.kind == Report::Kind::Started) {
                if (event.code == kOk) {
                    capturing.push_back(event.reader);
                } else {
                    fail(callFailure("startCapture", event.reader, event.code));
                    startFailed = true;
                }
            }
            if (output == OutputState::Ok) {
                std::string line = options.json ? formatJson(event) : formatText(event);
                std::printf("%s\n", line.c_str());
            }
        }
        if (!hinted && output == OutputState::Ok &&
            std::any_of(events.begin(), events.end(),
                        [](const Report &event) { return event.kind == Report::Kind::Plug; })) {
            hinted = true;
            std::printf(
                "(capture is not started, so only plugs and unplugs show: run 'bxhost watch "
                "--start' to see fingers and images)\n");
        }
        output = flushOutput();
    };
    while (output == OutputState::Ok) {
        show(host.session().next(deadline ? *deadline : forever()));
        if (host.session().outputGone()) {
            output = OutputState::Closed;
        }
        if (host.session().interruption() != 0 || (deadline && Clock::now() >= *deadline)) {
            break;
        }
    }
    if (deadline && host.session().interruption() == 0) {
        // The time is up whatever the reader library does: a stop or finalize that waits on a
        // slow reader (an image trickling in) may not keep watch running.
        signals.leaveBy(*deadline + kEndingCallBound, kExitFailure,
                        std::to_string(kEndingCallBound.count()) + " ms after the time was up");
    }
    bool closed = host.close(capturing);
    // Events queued up to finalize are still shown; none can come after it.
    show(host.session().next(Clock::now()));
    if (!closed) {
        abandon();
    }
    return host.exitCode(output == OutputState::Failed || startFailed ? kExitFailure : kExitOk);
}

}  // namespace bxhost
