// bxhost: the reference host of the capture plug-in. Commands list, watch and capture; each
// loads the reader library and the plug-in, runs one initialize/finalize session and reports.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bxhost/cli.h"
#include "bxhost/events.h"
#include "bxhost/loader.h"
#include "bxhost/plugin_abi.h"
#include "bxhost/png_writer.h"
#include "bxhost/session.h"
#include "bxhost/view/command.h"

namespace bxhost {
namespace {

using Clock = std::chrono::steady_clock;

// Deadlines are steady_clock times, so setting the system's wall clock does not move them. The
// cast from double drops anything finer than one clock tick.
Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Far enough for "until interrupted"; the loops simply wait again when it passes.
Clock::time_point forever() {
    return after(24 * 3600.0);
}

void fail(const std::string &message) {
    std::fprintf(stderr, "bxhost: %s\n", message.c_str());
}

// For result -4 and id "A" the text is "startCapture(A) failed: ", the result's name, then "
// (-4)". An empty id leaves out the parentheses, as for initialize and finalize, which concern no
// single reader.
std::string callFailure(const char *call, const std::string &id, int32_t result) {
    std::string text = call;
    if (!id.empty()) {
        text += "(" + id + ")";
    }
    return text + " failed: " + resultName(result) + " (" + std::to_string(result) + ")";
}

// The parts every command shares: loading, the session, and the orderly end of it.
class Host {
  public:
    // Both arguments are kept as references, so they must outlive the Host. The run functions
    // ensure this by making it a local below main's own objects.
    Host(SignalWatcher &signals, const Options &options) : signals_(signals), options_(options) {}

    // The watcher is detached before the session goes, so that it is not left attached to a
    // destroyed Session. finalize is not called here: a command that got through open() has to
    // call close() itself.
    ~Host() {
        signals_.attach(nullptr);
        session_.reset();
    }

    // Loads and initializes; returns an exit code when that failed.
    std::optional<int> open(const SessionConfig &config) {
        // This must stay a named local: the two references below may point into it.
        DefaultPaths defaults = defaultPaths();
        const std::string &reader =
            options_.readerLibrary.empty() ? defaults.readerLibrary : options_.readerLibrary;
        const std::string &plugin = options_.plugin.empty() ? defaults.plugin : options_.plugin;
        LoadResult loaded = loadPlugin(reader, plugin);
        // The test is Driver's operator bool, which is false for a null driver. In that case
        // session_ stays null, and only exitCode() allows for that.
        if (!loaded.driver) {
            fail(loaded.error);
            return kExitLoad;
        }
        driver_ = loaded.driver;
        session_ = std::make_unique<Session>(driver_, config);
        // Attached before initialize, so that a signal arriving during that call already has a
        // session to go to.
        signals_.attach(session_.get());
        // Only negative results are failures. On failure initialized_ stays false, so a later
        // close() would not call finalize.
        if (int32_t result = session_->initialize(); result < 0) {
            fail(callFailure("initialize", "", result));
            return kExitFailure;
        }
        initialized_ = true;
        return std::nullopt;
    }

    // Dereferences without a check: valid only once open() has got past loading.
    Session &session() { return *session_; }
    Driver &driver() { return driver_; }

    // Stops the captures bxhost started, finalizes, and lets the writer finish. Returns false if
    // finalize failed, in which case the plug-in may still call back and bxhost must _exit.
    bool close(const std::vector<std::string> &capturing) {
        // Without a successful open(), or on a second call, there is nothing to end, and true
        // tells the caller that ordinary cleanup may go on.
        if (!initialized_) {
            return true;
        }
        // This has to precede the loop: `capturing` is a fixed list, so a capture started during
        // the loop would not be stopped by it.
        session_->stopStarting();
        for (const std::string &id : capturing) {
            int32_t result = driver_.stopCapture(id.c_str());
            // -4 and -12: the reader was unplugged and its capture ended with it.
            if (result < 0 && result != kSensorNotFound && result != kNotCapturing) {
                fail(callFailure("stopCapture", id, result));
            }
        }
        // Cleared before finalize, so that finalize is called at most once even when it fails.
        initialized_ = false;
        if (int32_t result = driver_.finalize(); result < 0) {
            fail(callFailure("finalize", "", result));
            return false;
        }
        // Only after finalize has succeeded is the plug-in done calling back, so no further image
        // can arrive for the writer. Its last reports can then be read from the session.
        session_->closeWriter();
        return true;
    }

    // The exit code when a signal stopped bxhost, else `code`.
    int exitCode(int code) {
        // The signal takes precedence over `code`, even when `code` reports a failure. The session
        // is null if loading failed, which counts as no signal.
        int signal = session_ != nullptr ? session_->interruption() : 0;
        return signal != 0 ? kExitSignalBase + signal : code;
    }

  private:
    SignalWatcher &signals_;
    const Options &options_;
    Driver driver_;
    std::unique_ptr<Session> session_;
    bool initialized_ = false;
};

[[noreturn]] void abandon() {
    // finalize failed: the plug-in's threads may still be calling back, so no destructor runs.
    std::fflush(stdout);
    // _exit does not flush stdio buffers, hence the fflush before it. The code is the plain
    // failure code even if a signal had arrived.
    _exit(kExitFailure);
}

// fflush reports errors in writing what is still buffered, while ferror catches those of earlier
// printf calls. The stream's error flag is not cleared, so after one such error each later call
// returns false too.
bool flushOutput() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        fail(std::string("cannot write output: ") + std::strerror(errno));
        return false;
    }
    return true;
}

int runList(SignalWatcher &signals, const Options &options) {
    Host host(signals, options);
    if (auto code = host.open({})) {
        return *code;
    }
    const double wait = options.wait >= 0 ? options.wait : kListWaitSeconds;
    const Clock::time_point deadline = after(wait);
    std::optional<Clock::time_point> quietFrom;  // the first pass is over then
    std::vector<std::string> readers;
    for (;;) {
        // Until a reader appears, the full wait applies. After that the list ends once no plug has
        // come for kQuietSeconds, but never later than the deadline. If the quiet time were 0.5 s
        // and readers came at 1.0 s and 1.3 s, the loop would end at about 1.8 s.
        Clock::time_point until = quietFrom ? std::min(*quietFrom, deadline) : deadline;
        for (const Report &event : host.session().next(until)) {
            if (event.kind != Report::Kind::Plug) {
                continue;
            }
            if (event.code == kPlugged) {
                readers.push_back(event.reader);
                quietFrom = after(kQuietSeconds);
            } else if (event.code == kUnplugged) {
                // Removes every entry equal to the id, and does nothing for an id not in the list.
                // An unplug does not extend the quiet time.
                std::erase(readers, event.reader);
            }
        }
        // next() can return before `until` with events in hand. The loop then goes round again and
        // works out a new `until` from any plug just handled.
        if (host.session().interruption() != 0 || Clock::now() >= until) {
            break;
        }
    }
    // The list is printed only after the session has ended, and only if no signal came: an
    // interrupted search may be incomplete.
    if (!host.close({})) {
        abandon();
    }
    if (host.session().interruption() == 0) {
        for (const std::string &id : readers) {
            std::printf("%s\n", id.c_str());
        }
        // The note is for a person at a terminal. A script gets empty output and, in both cases,
        // the success code.
        if (readers.empty() && isatty(STDOUT_FILENO)) {
            std::fprintf(stderr, "bxhost: no reader attached\n");
        }
    }
    return host.exitCode(flushOutput() ? kExitOk : kExitFailure);
}

int runWatch(SignalWatcher &signals, const Options &options) {
    Host host(signals, options);
    SessionConfig config;
    config.startOnPlug = options.start;
    if (auto code = host.open(config)) {
        return *code;
    }
    std::optional<Clock::time_point> deadline;  // none: until interrupted
    // Zero or a negative number of seconds leaves the deadline unset.
    if (options.seconds > 0) {
        deadline = after(options.seconds);
    }
    // Readers are not taken out when unplugged. Stopping such a capture may give kSensorNotFound
    // or kNotCapturing, which close() accepts without a message.
    std::vector<std::string> capturing;
    bool startFailed = false;
    bool outputOk = true;
    // Besides printing, this collects the started captures for close(), so every batch taken from
    // the session must pass through it.
    auto show = [&](const std::deque<Report> &events) {
        for (const Report &event : events) {
            if (event.kind == Report::Kind::Started) {
                if (event.code == kOk) {
                    capturing.push_back(event.reader);
                } else {
                    fail(callFailure("startCapture", event.reader, event.code));
                    startFailed = true;
                }
            }
            std::string line = options.json ? formatJson(event) : formatText(event);
            std::printf("%s\n", line.c_str());
        }
        // Once a flush has failed, the short circuit skips further ones, so the write error is
        // reported once.
        outputOk = outputOk && flushOutput();
    };
    while (outputOk) {
        show(host.session().next(deadline ? *deadline : forever()));
        if (host.session().interruption() != 0 || (deadline && Clock::now() >= *deadline)) {
            break;
        }
    }
    bool closed = host.close(capturing);
    // Events queued up to finalize are still shown; none can come after it.
    if (outputOk) {
        // A deadline of now collects what is queued without a further wait. A failed start found
        // here still affects the exit code.
        show(host.session().next(Clock::now()));
    }
    // Checked only after the remaining events are shown, since abandon() does not return.
    if (!closed) {
        abandon();
    }
    return host.exitCode(!outputOk || startFailed ? kExitFailure : kExitOk);
}

// Per reader, what the main thread knows of a capture.
struct Progress {
    bool started = false;
    bool failed = false;   // startCapture refused
    bool gone = false;     // unplugged
    bool stopped = false;  // stopCapture called once its images were all kept
    // The highest sequence number seen in an Image event, not a count of those events.
    int kept = 0;          // images handed to the writer
    // Runs behind `kept` while the writer still has images to write.
    int saved = 0;         // files written
    std::string firstPath, lastPath;
    // Taken from the Started event, on the same scale as secondsSinceStart(), from which
    // progressLine subtracts it.
    double startTime = 0;
    double lastTime = 0;
};

// The rate is the average since the capture started, not the current speed: 30 files of 100 after
// 2 seconds show as "30/100 15.0/s". It is 0.0 until the start is confirmed, which also avoids a
// division by zero.
std::string progressLine(const std::vector<std::string> &order,
                         const std::map<std::string, Progress> &progress, int count) {
    std::string line;
    for (const std::string &id : order) {
        // at() cannot throw here, because runCapture adds an id to `order` only when it has just
        // put it in `progress`.
        const Progress &p = progress.at(id);
        double elapsed = secondsSinceStart() - p.startTime;
        char part[160];
        // A part longer than 159 characters, from a very long id, is cut off rather than
        // overflowing the buffer.
        std::snprintf(part, sizeof part, "%s%s %d/%d %.1f/s%s", line.empty() ? "" : "  ",
                      id.c_str(), p.saved, count,
                      p.started && elapsed > 0 ? p.saved / elapsed : 0.0,
                      p.failed ? " (failed)"
                      : p.gone ? " (unplugged)"
                               : "");
        line += part;
    }
    return line.empty() ? "waiting for readers..." : line;
}

int runCapture(SignalWatcher &signals, const Options &options) {
    // Done before anything is loaded, so an unusable folder ends the command without starting a
    // session.
    if (std::string error = prepareOutputFolder(options.out); !error.empty()) {
        fail(error);
        return kExitFailure;
    }
    Host host(signals, options);
    SessionConfig config;
    config.startOnPlug = true;
    config.onlyReader = options.reader;
    config.imagesPerReader = options.count;
    config.outFolder = options.out;
    if (auto code = host.open(config)) {
        return *code;
    }
    // There are three kinds of output: JSON lines, one status line redrawn in place on a terminal,
    // and otherwise a plain line per saved file.
    const bool terminal = !options.json && isatty(STDOUT_FILENO);
    const double wait = options.wait >= 0 ? options.wait : kCaptureWaitSeconds;
    // Limits only the wait for the first wanted reader, not the capture itself.
    const Clock::time_point appearBy = after(wait);
    std::optional<Clock::time_point> quietFrom;
    std::map<std::string, Progress> progress;
    std::vector<std::string> order;  // readers in the order they arrived
    std::vector<std::string> seen;   // every reader reported, for the not-found message
    bool writeFailed = false;
    bool outputOk = true;
    bool running = true;  // cleared once finalize has been called: no more driver calls
    std::string missing;

    auto handle = [&](const std::deque<Report> &events) {
        for (const Report &event : events) {
            if (options.json) {
                std::printf("%s\n", formatJson(event).c_str());
            }
            // The iterator is used only past the plug branch, which always ends in `continue`, so
            // an entry added there does not matter to it.
            auto found = progress.find(event.reader);
            if (event.kind == Report::Kind::Plug && event.code == kPlugged) {
                seen.push_back(event.reader);
                if (options.reader.empty() || options.reader == event.reader) {
                    // A reader plugged in again keeps its entry and counts, and is not added to
                    // `order` twice. The summary relies on ids in `order` being unique.
                    if (progress.emplace(event.reader, Progress{}).second) {
                        order.push_back(event.reader);
                    }
                    quietFrom = after(kQuietSeconds);
                }
                continue;
            }
            // Drops events of readers that --reader rules out, since only wanted readers get an
            // entry.
            if (found == progress.end()) {
                continue;
            }
            Progress &p = found->second;
            switch (event.kind) {
                case Report::Kind::Plug:
                    // Only codes other than kPlugged get here. Once set, `gone` stays set.
                    p.gone = p.gone || event.code == kUnplugged;
                    break;
                case Report::Kind::Started:
                    p.started = event.code == kOk;
                    p.failed = !p.started;
                    p.startTime = event.time;
                    if (p.failed) {
                        if (terminal) {
                            std::printf("\r\033[K");
                        }
                        fail(callFailure("startCapture", event.reader, event.code));
                    }
                    break;
                case Report::Kind::Image:
                    p.kept = std::max(p.kept, event.sequence);
                    // `stopped` prevents a second call for later Image events. `running` blocks
                    // the call in the last batch, which is handled after finalize, when the driver
                    // may no longer be used.
                    if (p.kept == options.count && !p.stopped && running) {
                        // Every image wanted is in hand: stop grabbing now, from the main
                        // thread (the capture thread may not stop itself).
                        p.stopped = true;
                        // `stopped` stays set even if this call fails, so the stop is not tried
                        // again, here or in close().
                        int32_t result = host.driver().stopCapture(event.reader.c_str());
                        if (result < 0 && result != kSensorNotFound && result != kNotCapturing) {
                            fail(callFailure("stopCapture", event.reader, result));
                        }
                    }
                    break;
                case Report::Kind::Saved:
                    // The break leaves only the switch: the rest of the batch is still handled,
                    // and the main loop then ends because of `writeFailed`. The failed file is not
                    // counted as saved.
                    if (!event.error.empty()) {
                        if (terminal) {
                            std::printf("\r\033[K");
                        }
                        fail(event.error);
                        writeFailed = true;
                        break;
                    }
                    ++p.saved;
                    p.lastTime = event.time;
                    p.lastPath = event.path;
                    if (p.firstPath.empty()) {
                        p.firstPath = event.path;
                    }
                    if (!options.json && !terminal) {
                        std::printf("%s %d/%d %s\n", event.reader.c_str(), p.saved, options.count,
                                    event.path.c_str());
                    }
                    break;
                case Report::Kind::Status:
                case Report::Kind::Stopped:
                    break;
            }
        }
        if (terminal) {
            // "\r" returns to the first column and ESC [K erases what a longer earlier line left
            // there. With no newline, the text needs the flush below to show up at once.
            std::printf("\r\033[K%s", progressLine(order, progress, options.count).c_str());
        }
        outputOk = outputOk && flushOutput();
    };

    // An unplugged reader is finished only when the writer has caught up: with 7 images kept and 5
    // saved, the loop still waits for 2 files. Without an unplug, only a refused start or the full
    // count finishes a reader.
    auto finished = [&](const Progress &p) {
        return p.failed || p.saved == options.count || (p.gone && p.saved >= p.kept);
    };
    for (;;) {
        Clock::time_point until = order.empty() ? appearBy : forever();
        // Only a quiet time still ahead may shorten the wait. One already past would make the loop
        // run without pausing until the captures end.
        if (quietFrom && Clock::now() < *quietFrom) {
            until = std::min(until, *quietFrom);
        }
        if (terminal) {
            until = std::min(until, after(0.1));  // the status line's redraw rate
        }
        handle(host.session().next(until));
        if (host.session().interruption() != 0 || writeFailed || !outputOk) {
            break;
        }
        if (order.empty() && Clock::now() >= appearBy) {
            // With --reader, other readers may be attached while `order` is still empty. They are
            // in `seen`, and the message lists them.
            missing = options.reader.empty() ? "no reader appeared"
                                             : "reader " + options.reader + " did not appear";
            char within[64];
            // %g drops needless zeros: 5 gives "within 5 s", 2.5 gives "within 2.5 s".
            std::snprintf(within, sizeof within, " within %g s", wait);
            missing += within;
            if (!options.reader.empty()) {
                std::string others;
                for (const std::string &id : seen) {
                    others += (others.empty() ? "" : ", ") + id;
                }
                missing += others.empty() ? " (no reader attached)" : " (attached: " + others + ")";
            }
            break;
        }
        // Waiting out the quiet time gives further readers a chance to appear, even if the first
        // has all its images. all_of is true for an empty map, but `quietFrom` is set only after a
        // reader has its entry, so an empty map cannot end the loop here.
        bool settled = quietFrom && Clock::now() >= *quietFrom;
        if (settled && std::all_of(progress.begin(), progress.end(),
                                   [&](const auto &entry) { return finished(entry.second); })) {
            break;
        }
    }
    std::vector<std::string> capturing;
    // Readers already told to stop are left out. Unplugged ones stay in, as close() accepts the
    // results they give.
    for (const auto &[id, p] : progress) {
        if (p.started && !p.stopped) {
            capturing.push_back(id);
        }
    }
    running = false;
    if (!host.close(capturing)) {
        abandon();
    }
    // This must follow close(), which lets the writer finish: otherwise the last files would be
    // missing from the counts below.
    handle(host.session().next(Clock::now()));  // the last files the writer finished
    if (terminal) {
        std::printf("\r\033[K");
    }
    if (!missing.empty()) {
        fail(missing);
    }
    // An empty `progress` matters when a signal came before any reader did: no message is set
    // then, yet nothing was captured.
    bool complete = missing.empty() && !writeFailed && !progress.empty();
    std::string json =
        "{\"time\":" + std::to_string(secondsSinceStart()) + ",\"event\":\"summary\",\"readers\":[";
    for (const std::string &id : order) {
        const Progress &p = progress.at(id);
        complete = complete && p.saved == options.count;
        if (options.json) {
            // Comparing with the first id decides where commas go, which works because `order`
            // holds no duplicates.
            json += std::string(id == order.front() ? "" : ",") + "{\"reader\":" + jsonString(id) +
                    ",\"images\":" + std::to_string(p.saved) +
                    ",\"first\":" + jsonString(p.firstPath) +
                    ",\"last\":" + jsonString(p.lastPath) + "}";
            continue;
        }
        // Measured up to the last file saved, so the time spent closing is not included. It is
        // printed only if a file was saved, because `lastTime` is 0 otherwise.
        double elapsed = p.lastTime - p.startTime;
        char line[160];
        std::snprintf(line, sizeof line, "%s: %d of %d images", id.c_str(), p.saved, options.count);
        std::string text = line;
        if (p.failed) {
            text += " (capture did not start)";
        } else if (p.saved < options.count) {
            text += p.gone ? " (unplugged)" : " (stopped)";
        }
        if (p.saved > 0) {
            std::snprintf(line, sizeof line, " in %.1f s", elapsed);
            text += line;
            // A single image shows its one path, several show the first and last joined by " .. ".
            text += p.saved == 1 ? ": " + p.firstPath : ": " + p.firstPath + " .. " + p.lastPath;
        }
        std::printf("%s\n", text.c_str());
    }
    if (options.json) {
        json += "],\"complete\":" + std::string(complete ? "true" : "false") + "}";
        std::printf("%s\n", json.c_str());
    }
    if (host.session().interruption() == 0) {
        // Failed starts and writes have been reported as they happened; unplugs are told here.
        for (const std::string &id : order) {
            const Progress &p = progress.at(id);
            if (p.gone && !p.failed && p.saved < options.count) {
                fail(id + " was unplugged after " + std::to_string(p.saved) + " of " +
                     std::to_string(options.count) + " images");
            }
        }
    }
    // flushOutput() stands first so that it runs even when `outputOk` is already false.
    outputOk = flushOutput() && outputOk;
    return host.exitCode(complete && outputOk ? kExitOk : kExitFailure);
}

}  // namespace
}  // namespace bxhost

int main(int argc, char **argv) {
    using namespace bxhost;
    secondsSinceStart();
    Options options;
    std::string error = parseOptions(argc, argv, options);
    if (!error.empty()) {
        fail(error);
        return kExitUsage;
    }
    // Help and version come before the check for a missing command, so both work without one.
    // Neither loads a library.
    if (options.help) {
        DefaultPaths defaults = defaultPaths();
        std::fputs(helpText(options.command, defaults.readerLibrary, defaults.plugin).c_str(),
                   stdout);
        return kExitOk;
    }
    if (options.version) {
        std::printf("bxhost %s\n", BXHOST_VERSION);
        return kExitOk;
    }
    if (options.command.empty()) {
        fail("no command given (see 'bxhost --help')");
        return kExitUsage;
    }
    // Declared before any command runs, so it outlives the Host, whose destructor still calls it.
    SignalWatcher signals;
    if (options.command == "list") {
        return runList(signals, options);
    }
    if (options.command == "watch") {
        return runWatch(signals, options);
    }
    if (options.command == "view") {
        return runView(signals, options);
    }
    // Any command other than the three above ends up here, so a new command needs its own test
    // before this line.
    return runCapture(signals, options);
}
