// The text and JSON renderings of bxhost check's verdicts; stdout is flushed after each line so
// that a run that ends with _exit has said everything.
#include "bxhost/check/report.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "bxhost/cli.h"
#include "bxhost/events.h"
#include "bxhost/host.h"
#include "bxhost/plugin_abi.h"

namespace bxhost {
namespace {

// Only A to Z change, whatever the locale: "PASS" becomes "pass".
std::string lowered(const char *text) {
    std::string word = text;
    for (char &c : word) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return word;
}

// One line: the plug-in's texts (ids, names) may hold any byte; dump() replaces bad UTF-8.
std::string jsonLine(const nlohmann::json &object) {
    // The indent of -1 keeps the object on one line, and dump() escapes newlines inside strings,
    // so the newline added by printJson or send ends exactly one object.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void printJson(const nlohmann::json &object) {
    std::printf("%s\n", jsonLine(object).c_str());
    flushOutput();
}

std::string subject(const std::string &name, const std::string &reader) {
    return reader.empty() ? name : reader + " " + name;
}

}  // namespace

const char *verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return "PASS";
        case Verdict::Fail:
            return "FAIL";
        case Verdict::Warn:
            return "WARN";
        case Verdict::Skip:
            return "SKIP";
    }
    // Reached only by a value outside the enum, which then reads as a failure rather than a pass.
    return "FAIL";
}

std::string secondsText(double seconds) {
    char text[32];
    if (seconds < 1.0) {
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000.0);
    } else {
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    }
    return text;
}

std::string codeText(int32_t code) {
    return std::to_string(code) + " (" + resultName(code) + ")";
}

// Only an s is added, so thing must be a word with a regular plural: 1 gives "1 image", 0 gives "0
// images".
std::string counted(size_t count, const std::string &thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

// Counting comes before the quiet test, so passes that are not shown still reach summary() and
// exitCode().
void CheckReport::add(Verdict verdict, const std::string &name, const std::string &reader,
                      const std::string &reason) {
    switch (verdict) {
        case Verdict::Pass:
            ++passed_;
            break;
        case Verdict::Fail:
            ++failed_;
            break;
        case Verdict::Warn:
            ++warned_;
            break;
        case Verdict::Skip:
            ++skipped_;
            break;
    }
    if (quiet_ && verdict == Verdict::Pass) {
        return;
    }
    // A verdict reaches socket_ only through this branch, by way of emit().
    if (json_) {
        nlohmann::json object = {
            {"check", name}, {"result", lowered(verdictName(verdict))}, {"reason", reason}};
        emit(object, reader);
        return;
    }
    std::printf("%s  %s: %s\n", verdictName(verdict), subject(name, reader).c_str(),
                reason.c_str());
    flushOutput();
}

// Adds to the caller's object. The reader key is left out, not sent empty, when the check belongs
// to no single reader.
void CheckReport::emit(nlohmann::json &object, const std::string &reader) {
    if (!reader.empty()) {
        object["reader"] = reader;
    }
    if (socket_ >= 0) {
        send(jsonLine(object));
    } else {
        printJson(object);
    }
}

// Timings touch no counter, so they affect neither the summary nor the exit code. JSON carries the
// raw value and its unit; only the text form is scaled.
void CheckReport::timing(const std::string &name, const std::string &reader, double value,
                         const std::string &unit) {
    if (quiet_) {
        return;
    }
    if (json_) {
        nlohmann::json object = {{"timing", name}, {"value", value}, {"unit", unit}};
        emit(object, reader);
        return;
    }
    char figure[48];
    std::snprintf(figure, sizeof figure, "%.3f %s", value, unit.c_str());
    // A value of 0.25 with unit "s" prints as "250.0 ms" through secondsText; other units print
    // figure, with three decimals.
    std::printf("TIME  %s: %s\n", subject(name, reader).c_str(),
                unit == "s" ? secondsText(value).c_str() : figure);
    flushOutput();
}

// The socket comes before the quiet test: the note is sent along with its always flag, which
// leaves the choice of showing it to the receiving side.
void CheckReport::note(const std::string &text, bool always) {
    if (socket_ >= 0) {
        send(jsonLine({{"note", text}, {"always", always}}));
        return;
    }
    if (quiet_ && !always) {
        return;
    }
    if (json_) {
        printJson({{"note", text}});
        return;
    }
    std::printf("NOTE  %s\n", text.c_str());
    flushOutput();
}

void CheckReport::summary() {
    if (socket_ >= 0) {
        return;  // the checking process counts, and sums up
    }
    const int total = passed_ + failed_ + warned_ + skipped_;
    if (json_) {
        printJson({{"summary",
                    {{"checks", total},
                     {"passed", passed_},
                     {"failed", failed_},
                     {"warnings", warned_},
                     {"skipped", skipped_}}}});
        return;
    }
    std::printf("%d checks: %d passed, %d failed, %d warnings, %d skipped\n", total, passed_,
                failed_, warned_, skipped_);
    flushOutput();
}

// Writes nothing without a socket. callReturned() sends the matching line, so a call line with no
// returned line after it tells which call was still under way.
void CheckReport::callBegins(const std::string &check, const std::string &reader,
                             const std::string &what) {
    if (socket_ >= 0) {
        send(jsonLine({{"call", what}, {"check", check}, {"reader", reader}}));
    }
}

void CheckReport::callReturned() {
    if (socket_ >= 0) {
        send(jsonLine({{"returned", true}}));
    }
}

void CheckReport::readers(const std::vector<std::string> &ids) {
    if (socket_ >= 0) {
        send(jsonLine({{"readers", ids}}));
    }
}

void CheckReport::gaveUp(const std::string &what) {
    if (socket_ >= 0) {
        send(jsonLine({{"gaveUp", what}}));
    }
}

// May be called as often as a loop likes: after a line at 3.0 s, a call at 3.4 s sends nothing and
// one at 3.5 s sends again. lastAlive_ moves only when a line goes out.
void CheckReport::alive() {
    const double now = secondsSinceStart();
    if (socket_ >= 0 && now - lastAlive_ >= 0.5) {
        lastAlive_ = now;
        send(jsonLine({{"alive", true}}));
    }
}

void CheckReport::done(int code) {
    if (socket_ >= 0) {
        send(jsonLine({{"done", code}}));
    }
}

void CheckReport::send(const std::string &text) {
    const std::string line = text + "\n";
    // A stream socket may take part of a line: if 120 of 200 bytes go, the next turn sends the
    // remaining 80.
    for (size_t sent = 0; sent < line.size();) {
        // MSG_NOSIGNAL: a checking process that has gone ends this one by its death signal,
        // not by SIGPIPE in the middle of a line.
        const ssize_t n = ::send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        // A signal that interrupts the call before it sends anything is no failure, so the same
        // bytes are tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // On other errors the rest of the line is dropped, and the caller is not told.
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

// Warnings and skips do not fail the run, and neither does a run with no checks.
int CheckReport::exitCode() const {
    return failed_ > 0 ? kExitFailure : kExitOk;
}

}  // namespace bxhost
