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
#include "bxhost/output.h"

namespace bxhost {
namespace {

// Per reader, what the main thread knows of a capture.
struct Progress {
    bool started = false;
    bool failed = false;   // startCapture refused
    bool gone = false;     // unplugged
    bool stopped = false;  // stopCapture called once its images were all kept
    int kept = 0;          // images handed to the writer
    int saved = 0;         // files written
    std::string firstPath, lastPath;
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

std::string progressLine(const std::vector<std::string> &order,
                         const std::map<std::string, Progress> &progress, int count) {
    std::string line;
    for (const std::string &id : order) {
        const Progress &p = progress.at(id);
        double elapsed = secondsSinceStart() - p.startTime;
        char part[160];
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

}  // namespace

int runCapture(SignalWatcher &signals, const Options &options) {
    const bool toStdout = options.out == "-";
    if (toStdout && isatty(STDOUT_FILENO)) {
        fail("will not write image data to a terminal: redirect standard output");
        return kExitUsage;
    }
    SessionConfig config;
    config.name = *NamePattern::parse(options.name.empty() ? kDefaultName : options.name);
    config.format = parseFormat(options.format).value_or(ImageFormat::Png);
    if (!toStdout) {
        if (const Status ready = prepareOutputFolder(options.out); !ready) {
            fail(ready.message());
            return ready.exitCode();
        }
        Result<std::map<std::string, int>> highest =
            highestNumbers(options.out, config.name, config.format);
        if (!highest) {
            fail(highest.message());
            return highest.exitCode();
        }
        config.numberedAfter = std::move(*highest);
        // Numbered names go on after the highest there, and {time} keeps names apart; a name
        // with neither, for the one reader named, is known now to be taken or free.
        if (!config.name.hasSequence && !config.name.hasTime && !options.reader.empty()) {
            const std::string path =
                options.out + "/" + config.name.expand(options.reader, 1, {}, config.format);
            struct stat status {};
            if (lstat(path.c_str(), &status) == 0) {
                fail("cannot write " + path + ": " + kNotReplaced + ": " + kWhenTaken);
                return kExitFailure;
            }
        }
    }
    const int count = imagesPerReader(options);
    Host host(signals, options);
    config.startOnPlug = true;
    config.onlyReader = options.reader;
    config.firstReaderOnly = toStdout;
    config.imagesPerReader = count;
    config.outFolder = options.out;
    if (const Status opened = host.open(config); !opened) {
        return opened.exitCode();
    }
    OutputWatcher outputWatcher(host.session());  // ended before the session is
    // Lines for people go to stdout, unless the image itself does.
    FILE *lines = toStdout ? stderr : stdout;
    const bool quiet = options.verbosity == Verbosity::Quiet;
    const bool terminal = !options.json && !toStdout && !quiet && isatty(STDOUT_FILENO);
    const double wait = options.wait >= 0 ? options.wait : kCaptureWaitSeconds;
    const Clock::time_point appearBy = after(wait);
    std::optional<Clock::time_point> endBy;  // --seconds
    if (options.seconds > 0) {
        endBy = after(options.seconds);
    }
    std::optional<Clock::time_point> quietFrom;  // the first pass is over then
    std::map<std::string, Progress> progress;
    std::vector<std::string> order;  // readers captured from, in the order they arrived
    std::vector<std::string> seen;   // every reader reported, for the not-found message
    bool writeFailed = false;
    OutputState output = OutputState::Ok;
    bool running = true;  // cleared once finalize has been called: no more driver calls
    bool timeUp = false;
    std::string missing;

    auto handle = [&](const std::deque<Report> &events) {
        for (const Report &event : events) {
            if (options.json && output == OutputState::Ok) {
                std::printf("%s\n", formatJson(event).c_str());
            }
            auto found = progress.find(event.reader);
            if (event.kind == Report::Kind::Plug && event.code == kPlugged) {
                seen.push_back(event.reader);
                quietFrom = after(kQuietSeconds);
                const bool wanted = options.reader.empty() || options.reader == event.reader;
                // To standard output only the first reader is started (see Session).
                if (wanted && !(toStdout && !order.empty())) {
                    if (progress.emplace(event.reader, Progress{}).second) {
                        order.push_back(event.reader);
                    }
                }
                continue;
            }
            if (found == progress.end()) {
                continue;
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
                        if (terminal) {
                            std::printf("\r\033[K");
                        }
                        fail(callFailure("startCapture", event.reader, event.code));
                    }
                    break;
                case Report::Kind::Image:
                    p.kept = std::max(p.kept, event.sequence);
                    if (p.kept == count && !p.stopped && running) {
                        // Every image wanted is in hand: stop grabbing now, from the main
                        // thread (the capture thread may not stop itself).
                        p.stopped = true;
                        host.session().stopping(event.reader);
                        int32_t result = host.driver().stopCapture(event.reader.c_str());
                        note(options, "stopCapture(" + event.reader + "): " + resultName(result) +
                                          " (" + std::to_string(result) + ")");
                        if (result < 0 && result != kSensorNotFound && result != kNotCapturing) {
                            fail(callFailure("stopCapture", event.reader, result));
                        }
                    }
                    break;
                case Report::Kind::Saved:
                    if (!event.error.empty()) {
                        // The first failure is the cause; images the writer held then fail after
                        // it (a full disk refuses each in turn) and add nothing.
                        if (!writeFailed) {
                            if (terminal) {
                                std::printf("\r\033[K");
                            }
                            const bool taken = event.error.ends_with(kNotReplaced);
                            fail(event.error + (taken ? std::string(": ") + kWhenTaken : ""));
                        }
                        writeFailed = true;
                        break;
                    }
                    ++p.saved;
                    p.lastTime = event.time;
                    p.lastPath = event.path;
                    if (p.firstPath.empty()) {
                        p.firstPath = event.path;
                    }
                    if (!options.json && !terminal && !quiet && output == OutputState::Ok) {
                        std::fprintf(lines, "%s %s %s\n", event.reader.c_str(),
                                     tally(p.saved, count).c_str(),
                                     toStdout ? "(standard output)" : event.path.c_str());
                    }
                    break;
                case Report::Kind::Status:
                case Report::Kind::Stopped:
                case Report::Kind::Dropped:  // capture waits instead of dropping
                    break;
            }
        }
        if (terminal && output == OutputState::Ok) {
            std::printf("\r\033[K%s", progressLine(order, progress, count).c_str());
        }
        output = flushOutput();
    };

    auto finished = [&](const Progress &p) {
        return p.failed || p.saved == count || (p.gone && p.saved >= p.kept);
    };
    for (;;) {
        Clock::time_point until = order.empty() ? appearBy : forever();
        if (quietFrom && Clock::now() < *quietFrom) {
            until = std::min(until, *quietFrom);
        }
        if (endBy) {
            until = std::min(until, *endBy);
        }
        if (terminal) {
            until = std::min(until, after(0.1));  // the status line's redraw rate
        }
        handle(host.session().next(until));
        if (host.session().outputGone()) {
            output = OutputState::Closed;
        }
        if (host.session().interruption() != 0 || writeFailed || output != OutputState::Ok) {
            break;
        }
        const bool passOver = quietFrom && Clock::now() >= *quietFrom;
        if (order.empty() && !options.reader.empty() && passOver && options.wait < 0) {
            // The first enumeration is over and named every attached reader; the one asked
            // for is not among them. Only an explicit --wait waits on for it to be plugged in.
            missing =
                "reader " + options.reader + " is not attached (attached: " + joined(seen) + ")";
            break;
        }
        if (order.empty() && Clock::now() >= appearBy) {
            missing = options.reader.empty() ? "no reader appeared"
                                             : "reader " + options.reader + " did not appear";
            char within[64];
            std::snprintf(within, sizeof within, " within %g s", wait);
            missing += within;
            if (!options.reader.empty()) {
                missing +=
                    seen.empty() ? " (no reader attached)" : " (attached: " + joined(seen) + ")";
            }
            break;
        }
        if (endBy && Clock::now() >= *endBy) {
            timeUp = true;
            if (order.empty()) {
                char within[64];
                std::snprintf(within, sizeof within, " within %g s", options.seconds);
                missing =
                    (options.reader.empty() ? std::string("no reader appeared")
                                            : "reader " + options.reader + " did not appear") +
                    within;
            }
            break;
        }
        if (!order.empty() && passOver &&
            std::all_of(progress.begin(), progress.end(),
                        [&](const auto &entry) { return finished(entry.second); })) {
            break;
        }
    }
    std::vector<std::string> capturing;
    for (const auto &[id, p] : progress) {
        if (p.started && !p.stopped) {
            capturing.push_back(id);
        }
    }
    running = false;
    if (!host.close(capturing)) {
        abandon();
    }
    handle(host.session().next(Clock::now()));  // the last files the writer finished
    if (terminal && output == OutputState::Ok) {
        std::printf("\r\033[K");
    }
    if (!missing.empty()) {
        fail(missing);
    }
    // With --seconds alone the count is open: the time ends the capture as planned.
    const bool openCount = count == kUnlimitedImages;
    bool complete = missing.empty() && !writeFailed && !progress.empty();
    nlohmann::ordered_json json;
    json["time"] = jsonSeconds(secondsSinceStart());
    json["event"] = "summary";
    json["readers"] = nlohmann::ordered_json::array();
    std::string summary;
    for (const std::string &id : order) {
        const Progress &p = progress.at(id);
        const bool done = openCount ? !p.failed && !p.gone : p.saved == count;
        complete = complete && done;
        if (options.json) {
            json["readers"].push_back({{"reader", id},
                                       {"images", p.saved},
                                       {"first", p.firstPath},
                                       {"last", p.lastPath}});
            continue;
        }
        double elapsed = p.lastTime - p.startTime;
        std::string text = id + ": " +
                           (openCount ? std::to_string(p.saved)
                                      : std::to_string(p.saved) + " of " + std::to_string(count)) +
                           " images";
        if (p.failed) {
            text += " (capture did not start)";
        } else if (!done) {
            text += p.gone ? " (unplugged)" : timeUp ? " (time up)" : " (stopped)";
        }
        if (p.saved > 0) {
            char line[64];
            std::snprintf(line, sizeof line, " in %.1f s", elapsed);
            text += line;
            if (!toStdout) {
                text +=
                    p.saved == 1 ? ": " + p.firstPath : ": " + p.firstPath + " .. " + p.lastPath;
            }
        }
        summary += text + "\n";
    }
    if (output == OutputState::Ok) {
        if (options.json) {
            json["complete"] = complete;
            std::printf("%s\n", dumpJson(json).c_str());
        } else if (!quiet) {
            std::fputs(summary.c_str(), lines);
        }
    }
    if (host.session().interruption() == 0) {
        // Failed starts and writes have been reported as they happened; unplugs are told here.
        for (const std::string &id : order) {
            const Progress &p = progress.at(id);
            if (p.gone && !p.failed && (openCount || p.saved < count)) {
                fail(id + " was unplugged after " + std::to_string(p.saved) +
                     (openCount ? "" : " of " + std::to_string(count)) + " images");
            }
        }
    }
    output = flushOutput();
    return host.exitCode(complete && output != OutputState::Failed ? kExitOk : kExitFailure);
}

}  // namespace bxhost
