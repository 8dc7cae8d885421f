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
#include "bxhost/loop.h"

namespace bxhost {
namespace {

// watch's plan: until when, and whether to tell a person once why only plugs come.
struct WatchPlan {
    std::optional<Clock::time_point> deadline;  // --seconds; none: until interrupted
    bool json = false;
    bool hinted = false;  // no hint is due (--start, --json, -q or no terminal)
};

WatchPlan planWatch(const Options &options) {
    WatchPlan plan;
    if (options.seconds > 0) {
        plan.deadline = after(options.seconds);
    }
    plan.json = options.json;
    plan.hinted = options.start || options.json || options.verbosity == Verbosity::Quiet ||
                  !isatty(STDOUT_FILENO);
    return plan;
}

// Each event as a line. Once a signal came, the rest of a batch is not shown: whoever pressed
// Ctrl-C wants watch to end, and a slow reader of the output must not keep it running. When the
// time is up every event the plug-in gave until finalize is shown (the queue bounds them): the
// capture ends between images, and a log of the run must not lose the last image's events.
class Printer : public EventHandler {
  public:
    Printer(WatchPlan plan, Session &session) : plan_(std::move(plan)), session_(session) {}

    Clock::time_point wakeAt() override { return plan_.deadline ? *plan_.deadline : forever(); }
    void handle(const std::deque<Report> &events) override {
        for (const Report &event : events) {
            show(event);
        }
        if (!plan_.hinted && output_ == OutputState::Ok &&
            std::any_of(events.begin(), events.end(),
                        [](const Report &event) { return event.kind == Report::Kind::Plug; })) {
            plan_.hinted = true;
            std::printf(
                "(capture is not started, so only plugs and unplugs show: run 'bxhost watch "
                "--start' to see fingers and images)\n");
        }
        output_ = flushOutput();
    }
    bool done() override {
        return output_ != OutputState::Ok || (plan_.deadline && Clock::now() >= *plan_.deadline);
    }

    void outputClosed() { output_ = OutputState::Closed; }
    const std::vector<std::string> &capturing() const { return capturing_; }
    int exitCode() const {
        return output_ == OutputState::Failed || startFailed_ ? kExitFailure : kExitOk;
    }

  private:
    void show(const Report &event) {
        if (session_.interruption() != 0 && event.kind != Report::Kind::Started) {
            return;
        }
        if (event.kind == Report::Kind::Started) {
            if (event.code == kOk) {
                capturing_.push_back(event.reader);
            } else {
                fail(callFailure("startCapture", event.reader, event.code));
                startFailed_ = true;
            }
        }
        if (output_ == OutputState::Ok) {
            std::string line = plan_.json ? formatJson(event) : formatText(event);
            std::printf("%s\n", line.c_str());
        }
    }

    WatchPlan plan_;
    Session &session_;
    std::vector<std::string> capturing_;
    bool startFailed_ = false;
    OutputState output_ = OutputState::Ok;
};

}  // namespace

int runWatch(SignalWatcher &signals, const Options &options) {
    const WatchPlan plan = planWatch(options);
    Host host(signals, options);
    SessionConfig config;
    config.startOnPlug = options.start;
    if (const Status opened = host.open(config); !opened) {
        return opened.exitCode();
    }
    OutputWatcher outputWatcher(host.session());  // ended before the session is
    Printer printer(plan, host.session());
    if (runEventLoop(host.session(), printer, true) == LoopEnd::OutputGone) {
        printer.outputClosed();
    }
    if (plan.deadline && host.session().interruption() == 0) {
        // The time is up whatever the reader library does: a stop or finalize that waits on a
        // slow reader (an image trickling in) may not keep watch running.
        signals.leaveBy(*plan.deadline + kEndingCallBound, kExitFailure,
                        std::to_string(kEndingCallBound.count()) + " ms after the time was up");
    }
    bool closed = host.close(printer.capturing());
    // Events queued up to finalize are still shown; none can come after it.
    printer.handle(host.session().next(Clock::now()));
    if (!closed) {
        abandon();
    }
    return host.exitCode(printer.exitCode());
}

}  // namespace bxhost
