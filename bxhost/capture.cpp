// bxhost capture: images from one reader or from every reader, to files or standard output,
// until each has its count, --seconds have passed, or Ctrl-C.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bxhost/commands.h"
#include "bxhost/events.h"
#include "bxhost/host.h"
#include "bxhost/image_writer.h"
#include "bxhost/loop.h"
#include "bxhost/output.h"

namespace bxhost {
namespace {

// Per reader, what the main thread knows of a capture.
struct Progress {
    // Both started and failed stay false until the reader's Started event arrives; that event then
    // makes exactly one of them true.
    bool started = false;
    bool failed = false;   // startCapture refused
    bool gone = false;     // unplugged
    bool stopped = false;  // stopCapture called once its images were all kept
    // The highest sequence number seen in an Image event. It runs ahead of saved while the writer
    // still has files to finish, and the gap tells how many are outstanding.
    int kept = 0;          // images handed to the writer
    int saved = 0;         // files written
    std::string firstPath, lastPath;
    // Set by the Started event, on the same scale as secondsSinceStart(). lastTime moves with each
    // saved image, so the summary measures from the start to the last file, not to the end of the
    // program.
    double startTime = 0;
    double lastTime = 0;
};

// "3/10", or "3" when the count is open.
std::string tally(int saved, int count) {
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "/" + std::string.
    std::string text = std::to_string(saved);
    if (count != kUnlimitedImages) {
        text += '/';
        text += std::to_string(count);
    }
    return text;
}

// Builds the one-line status from the readers in order of arrival. The rate is an average since
// the start, not a current speed: 30 images saved in 12 s show as 2.5/s. Each id in order must
// have an entry in progress, since at() throws otherwise; handle adds to both together.
std::string progressLine(const std::vector<std::string> &order,
                         const std::map<std::string, Progress> &progress, int count) {
    std::string line;
    for (const std::string &id : order) {
        const Progress &p = progress.at(id);
        // Until the Started event, startTime is 0 and this is merely the age of the program, which
        // is why the rate below also asks for p.started.
        double elapsed = secondsSinceStart() - p.startTime;
        char part[160];
        // snprintf cuts a part that would not fit in the 160 bytes, so a very long id shortens the
        // line instead of overrunning the buffer.
        std::snprintf(part, sizeof part, "%s%s %s %.1f/s%s", line.empty() ? "" : "  ", id.c_str(),
                      tally(p.saved, count).c_str(),
                      p.started && elapsed > 0 ? p.saved / elapsed : 0.0,
                      p.failed ? " (failed)"
                      : p.gone ? " (unplugged)"
                               : "");
        line += part;
    }
    return line.empty() ? "waiting for readers..." : line;
}

std::string joined(const std::vector<std::string> &ids) {
    std::string text;
    for (const std::string &id : ids) {
        text += (text.empty() ? "" : ", ") + id;
    }
    return text;
}

// capture's plan: the options checked, the output folder ready, the session's configuration.
struct CapturePlan {
    SessionConfig config;
    bool toStdout = false;
    int count = 1;       // images per reader, kUnlimitedImages with --seconds alone
    std::string reader;  // --reader, or "" for every reader
    double wait = 0;     // --wait, or the default
    bool explicitWait = false;
    double seconds = 0;  // --seconds, 0 for none
    bool json = false;
    bool quiet = false;
    bool terminal = false;  // a status line is redrawn instead of a line per file
    FILE *lines = stdout;   // lines for people: stdout, unless the image itself goes there
};

// Numbered names go on after the highest there, and {time} keeps names apart; a name with
// neither, for the one reader named, is known now to be taken or free.
Status prepareNames(const Options &options, SessionConfig &config) {
    if (const Status ready = prepareOutputFolder(options.out); !ready) {
        return ready;
    }
    Result<std::map<std::string, int>> highest =
        highestNumbers(options.out, config.name, config.format);
    if (!highest) {
        return highest.failure();
    }
    config.numberedAfter = std::move(*highest);
    if (!config.name.hasSequence && !config.name.hasTime && !options.reader.empty()) {
        const std::string path =
            options.out + "/" + config.name.expand(options.reader, 1, {}, config.format);
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0) {
            return Failure{"cannot write " + path + ": " + kNotReplaced + ": " + kWhenTaken};
        }
    }
    return {};
}

Result<CapturePlan> planCapture(const Options &options) {
    CapturePlan plan;
    plan.toStdout = options.out == "-";
    if (plan.toStdout && isatty(STDOUT_FILENO)) {
        return Failure{"will not write image data to a terminal: redirect standard output",
                       kExitUsage};
    }
    SessionConfig &config = plan.config;
    config.name = *NamePattern::parse(options.name.empty() ? kDefaultName : options.name);
    config.format = parseFormat(options.format).value_or(ImageFormat::Png);
    if (!plan.toStdout) {
        if (Status ready = prepareNames(options, config); !ready) {
            return ready.failure();
        }
    }
    plan.count = imagesPerReader(options);
    config.startOnPlug = true;
    config.onlyReader = options.reader;
    config.firstReaderOnly = plan.toStdout;
    config.imagesPerReader = plan.count;
    config.outFolder = options.out;
    plan.reader = options.reader;
    plan.explicitWait = options.wait >= 0;
    plan.wait = plan.explicitWait ? options.wait : kCaptureWaitSeconds;
    plan.seconds = options.seconds;
    plan.json = options.json;
    plan.quiet = options.verbosity == Verbosity::Quiet;
    plan.terminal = !options.json && !plan.toStdout && !plan.quiet && isatty(STDOUT_FILENO);
    plan.lines = plan.toStdout ? stderr : stdout;
    return plan;
}

// "no reader appeared within 6 s", "reader Upek7 did not appear within 6 s".
std::string notAppeared(const std::string &reader, double seconds) {
    char within[64];
    std::snprintf(within, sizeof within, " within %g s", seconds);
    return (reader.empty() ? std::string("no reader appeared")
                           : "reader " + reader + " did not appear") +
           within;
}

// The capture under way: each reader's progress, kept from the session's events, and the stop
// of each reader whose images are all in hand.
class Capturer : public EventHandler {
  public:
    Capturer(const CapturePlan &plan, Host &host, const Options &options)
        : plan_(plan), host_(host), options_(options), appearBy_(after(plan.wait)) {
        if (plan.seconds > 0) {
            endBy_ = after(plan.seconds);
        }
    }

    Clock::time_point wakeAt() override {
        Clock::time_point until = order_.empty() ? appearBy_ : forever();
        if (quietFrom_ && Clock::now() < *quietFrom_) {
            until = std::min(until, *quietFrom_);
        }
        if (endBy_) {
            until = std::min(until, *endBy_);
        }
        if (plan_.terminal) {
            until = std::min(until, after(0.1));  // the status line's redraw rate
        }
        return until;
    }
    void handle(const std::deque<Report> &events) override {
        for (const Report &event : events) {
            onEvent(event);
        }
        if (plan_.terminal && output_ == OutputState::Ok) {
            std::printf("\r\033[K%s", progressLine(order_, progress_, plan_.count).c_str());
        }
        output_ = flushOutput();
    }
    bool done() override;

    void outputClosed() { output_ = OutputState::Closed; }
    // The readers still capturing, to stop; from here on no driver call is made.
    std::vector<std::string> ending();
    // The summary and the unplugs; returns the exit code before a signal's.
    int report(bool interrupted);

  private:
    void onEvent(const Report &event);
    void onPlugged(const Report &event);
    void onImage(Progress &p, const Report &event);
    void onSaved(Progress &p, const Report &event);
    void clearStatusLine() const {
        if (plan_.terminal) {
            std::printf("\r\033[K");
        }
    }
    bool finished(const Progress &p) const {
        return p.failed || p.saved == plan_.count || (p.gone && p.saved >= p.kept);
    }
    std::string summaryLine(const std::string &id, const Progress &p, bool done) const;

    const CapturePlan &plan_;
    Host &host_;
    const Options &options_;
    const Clock::time_point appearBy_;
    std::optional<Clock::time_point> endBy_;      // --seconds
    std::optional<Clock::time_point> quietFrom_;  // the first pass is over then
    std::map<std::string, Progress> progress_;
    std::vector<std::string> order_;  // readers captured from, in the order they arrived
    std::vector<std::string> seen_;   // every reader reported, for the not-found message
    bool writeFailed_ = false;
    OutputState output_ = OutputState::Ok;
    bool running_ = true;  // cleared once finalize is due: no more driver calls
    bool timeUp_ = false;
    std::string missing_;
};

void Capturer::onEvent(const Report &event) {
    if (plan_.json && output_ == OutputState::Ok) {
        std::printf("%s\n", formatJson(event).c_str());
    }
    if (event.kind == Report::Kind::Plug && event.code == kPlugged) {
        onPlugged(event);
        return;
    }
    auto found = progress_.find(event.reader);
    if (found == progress_.end()) {
        return;
    }
    Progress &p = found->second;
    switch (event.kind) {
        case Report::Kind::Plug:
            p.gone = p.gone || event.code == kUnplugged;
            break;
        case Report::Kind::Started:
            p.started = event.code == kOk;
            p.failed = !p.started;
            p.startTime = event.time;
            if (p.failed) {
                clearStatusLine();
                fail(callFailure("startCapture", event.reader, event.code));
            }
            break;
        case Report::Kind::Image:
            onImage(p, event);
            break;
        case Report::Kind::Saved:
            onSaved(p, event);
            break;
        case Report::Kind::Status:
        case Report::Kind::Stopped:
        case Report::Kind::Dropped:  // capture waits instead of dropping
            break;
    }
}

void Capturer::onPlugged(const Report &event) {
    seen_.push_back(event.reader);
    quietFrom_ = after(kQuietSeconds);
    const bool wanted = plan_.reader.empty() || plan_.reader == event.reader;
    // To standard output only the first reader is started (see Session).
    if (wanted && !(plan_.toStdout && !order_.empty())) {
        if (progress_.emplace(event.reader, Progress{}).second) {
            order_.push_back(event.reader);
        }
    }
}

void Capturer::onImage(Progress &p, const Report &event) {
    p.kept = std::max(p.kept, event.sequence);
    if (p.kept == plan_.count && !p.stopped && running_) {
        // Every image wanted is in hand: stop grabbing now, from the main thread (the capture
        // thread may not stop itself).
        p.stopped = true;
        host_.session().stopping(event.reader);
        int32_t result = host_.driver().stopCapture(event.reader.c_str());
        note(options_, "stopCapture(" + event.reader + "): " + resultName(result) + " (" +
                           std::to_string(result) + ")");
        if (result < 0 && result != kSensorNotFound && result != kNotCapturing) {
            fail(callFailure("stopCapture", event.reader, result));
        }
    }
}

void Capturer::onSaved(Progress &p, const Report &event) {
    if (!event.error.empty()) {
        // The first failure is the cause; images the writer held then fail after it (a full
        // disk refuses each in turn) and add nothing.
        if (!writeFailed_) {
            clearStatusLine();
            const bool taken = event.error.ends_with(kNotReplaced);
            fail(event.error + (taken ? std::string(": ") + kWhenTaken : ""));
        }
        writeFailed_ = true;
        return;
    }
    ++p.saved;
    p.lastTime = event.time;
    p.lastPath = event.path;
    if (p.firstPath.empty()) {
        p.firstPath = event.path;
    }
    if (!plan_.json && !plan_.terminal && !plan_.quiet && output_ == OutputState::Ok) {
        std::fprintf(plan_.lines, "%s %s %s\n", event.reader.c_str(),
                     tally(p.saved, plan_.count).c_str(),
                     plan_.toStdout ? "(standard output)" : event.path.c_str());
    }
}

bool Capturer::done() {
    if (writeFailed_ || output_ != OutputState::Ok) {
        return true;
    }
    const bool passOver = quietFrom_ && Clock::now() >= *quietFrom_;
    if (order_.empty() && !plan_.reader.empty() && passOver && !plan_.explicitWait) {
        // The first enumeration is over and named every attached reader; the one asked for is
        // not among them. Only an explicit --wait waits on for it to be plugged in.
        missing_ = "reader " + plan_.reader + " is not attached (attached: " + joined(seen_) + ")";
        return true;
    }
    if (order_.empty() && Clock::now() >= appearBy_) {
        missing_ = notAppeared(plan_.reader, plan_.wait);
        if (!plan_.reader.empty()) {
            missing_ +=
                seen_.empty() ? " (no reader attached)" : " (attached: " + joined(seen_) + ")";
        }
        return true;
    }
    if (endBy_ && Clock::now() >= *endBy_) {
        timeUp_ = true;
        if (order_.empty()) {
            missing_ = notAppeared(plan_.reader, plan_.seconds);
        }
        return true;
    }
    return !order_.empty() && passOver &&
           std::all_of(progress_.begin(), progress_.end(),
                       [&](const auto &entry) { return finished(entry.second); });
}

std::vector<std::string> Capturer::ending() {
    std::vector<std::string> capturing;
    for (const auto &[id, p] : progress_) {
        if (p.started && !p.stopped) {
            capturing.push_back(id);
        }
    }
    running_ = false;
    return capturing;
}

std::string Capturer::summaryLine(const std::string &id, const Progress &p, bool done) const {
    const bool openCount = plan_.count == kUnlimitedImages;
    std::string text =
        id + ": " +
        (openCount ? std::to_string(p.saved)
                   : std::to_string(p.saved) + " of " + std::to_string(plan_.count)) +
        " images";
    if (p.failed) {
        text += " (capture did not start)";
    } else if (!done) {
        text += p.gone ? " (unplugged)" : timeUp_ ? " (time up)" : " (stopped)";
    }
    if (p.saved > 0) {
        char line[64];
        std::snprintf(line, sizeof line, " in %.1f s", p.lastTime - p.startTime);
        text += line;
        if (!plan_.toStdout) {
            text += p.saved == 1 ? ": " + p.firstPath : ": " + p.firstPath + " .. " + p.lastPath;
        }
    }
    return text + "\n";
}

int Capturer::report(bool interrupted) {
    if (plan_.terminal && output_ == OutputState::Ok) {
        std::printf("\r\033[K");
    }
    if (!missing_.empty()) {
        fail(missing_);
    }
    // With --seconds alone the count is open: the time ends the capture as planned.
    const bool openCount = plan_.count == kUnlimitedImages;
    bool complete = missing_.empty() && !writeFailed_ && !progress_.empty();
    nlohmann::ordered_json json;
    json["time"] = jsonSeconds(secondsSinceStart());
    json["event"] = "summary";
    json["readers"] = nlohmann::ordered_json::array();
    std::string summary;
    for (const std::string &id : order_) {
        const Progress &p = progress_.at(id);
        const bool done = openCount ? !p.failed && !p.gone : p.saved == plan_.count;
        complete = complete && done;
        json["readers"].push_back(
            {{"reader", id}, {"images", p.saved}, {"first", p.firstPath}, {"last", p.lastPath}});
        summary += summaryLine(id, p, done);
    }
    if (output_ == OutputState::Ok) {
        if (plan_.json) {
            json["complete"] = complete;
            std::printf("%s\n", dumpJson(json).c_str());
        } else if (!plan_.quiet) {
            std::fputs(summary.c_str(), plan_.lines);
        }
    }
    if (!interrupted) {
        // Failed starts and writes have been reported as they happened; unplugs are told here.
        for (const std::string &id : order_) {
            const Progress &p = progress_.at(id);
            if (p.gone && !p.failed && (openCount || p.saved < plan_.count)) {
                fail(id + " was unplugged after " + std::to_string(p.saved) +
                     (openCount ? "" : " of " + std::to_string(plan_.count)) + " images");
            }
        }
    }
    output_ = flushOutput();
    return complete && output_ != OutputState::Failed ? kExitOk : kExitFailure;
}

}  // namespace

int runCapture(SignalWatcher &signals, const Options &options) {
    Result<CapturePlan> plan = planCapture(options);
    if (!plan) {
        return failWith(plan.failure());
    }
    Host host(signals, options);
    if (const Status opened = host.open(plan->config); !opened) {
        return opened.exitCode();
    }
    OutputWatcher outputWatcher(host.session());  // ended before the session is
    Capturer capturer(*plan, host, options);
    if (runEventLoop(host.session(), capturer, true) == LoopEnd::OutputGone) {
        capturer.outputClosed();
    }
    if (!host.close(capturer.ending())) {
        abandon();
    }
    capturer.handle(host.session().next(Clock::now()));  // the last files the writer finished
    return host.exitCode(capturer.report(host.session().interruption() != 0));
}

}  // namespace bxhost
