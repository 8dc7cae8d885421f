// bxhost check in two processes: the checked one (bxhost run again) loads the reader library and
// the plug-in and runs the checks; this one loads neither, prints what the checked one reports,
// and judges how it ended, so that a plug-in that crashes, exits or hangs its process is a FAIL
// that names the call in flight, and the report is whole whatever the plug-in did.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bxhost/check/checker.h"
#include "bxhost/check/report.h"
#include "bxhost/commands.h"
#include "bxhost/host.h"
#include "bxhost/session.h"

extern char **environ;

namespace bxhost {
namespace {

// Names the socket of the checked process: set only by the checking process, in its child.
constexpr const char *kSocketVariable = "BXHOST_CHECK_SOCKET";
// The longest line the checked process may send: a longer one is a fault, not a line.
constexpr size_t kMaxLine = 64 * 1024;
// The checked process says it is alive at least twice a second while it waits, and gives up on
// a driver call itself after --timeout: silent for longer than that and this margin, it is stuck.
constexpr double kSilenceMargin = 5.0;
// How long the checked process may take to end once told to (a signal to bxhost), beyond the
// --timeout its last call may still take, and to be reaped once killed.
constexpr double kEndBound = 5.0;
// The command line is read back to run bxhost again; none is longer than this.
constexpr size_t kMaxCommandLine = 1 << 20;

// The checks of a run in order, for the SKIP lines of those a crash left unrun.
const char *const kBeforeReaders[] = {"reader library", "plug-in", "plug-in table", "driver name",
                                      "initialize",     "arrival", "getName",       "unknown id"};
const char *const kReaderChecks[] = {"stop when idle",
                                     "start",
                                     "images",
                                     "second start",
                                     "optional operations",
                                     "stop",
                                     "no callback after stop",
                                     "finger events",
                                     "capture thread",
                                     "image format",
                                     "start again",
                                     "stop from own callback"};
const char *const kInteractiveChecks[] = {"unplug", "unknown after unplug", "replug"};
const char *const kAfterReaders[] = {"capturing together", "finalize", "second finalize",
                                     "initialize again"};

std::string key(const std::string &check, const std::string &reader) {
    return reader.empty() ? check : reader + " " + check;
}

// "was killed by signal 11 (SIGSEGV)", "exited with status 0".
std::string ending(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char *name = sigabbrev_np(signal);
        return "was killed by signal " + std::to_string(signal) +
               (name != nullptr ? " (SIG" + std::string(name) + ")" : std::string());
    }
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    return "ended with wait status " + std::to_string(status);
}

// Our own command line, to run it again; empty when it cannot be read.
std::vector<std::string> ownArguments() {
    std::vector<std::string> args;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return args;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || text.size() + static_cast<size_t>(n) > kMaxCommandLine) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    for (size_t from = 0; from < text.size();) {
        const size_t end = text.find('\0', from);
        args.push_back(text.substr(from, end == std::string::npos ? end : end - from));
        from = end == std::string::npos ? text.size() : end + 1;
    }
    return args;
}

// The socket this process was given as the checked one, or -1 when it is the checking one.
int checkedSocket() {
    const char *text = std::getenv(kSocketVariable);
    if (text == nullptr) {
        return -1;
    }
    char *end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    unsetenv(kSocketVariable);  // not for the plug-in, nor a process it starts
    int type = 0;
    socklen_t length = sizeof type;
    if (end == text || *end != '\0' || fd < 3 || fd > 1 << 20 ||
        getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_STREAM) {
        return -1;
    }
    // Not inherited by the reader library's helpers: the checking process hears only this one.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

// The checking side: one checked process, its lines, and what they tell.
class Supervisor {
  public:
    Supervisor(const Options &options, Session &signals)
        : options_(options),
          signals_(signals),
          report_(options.json, options.verbosity == Verbosity::Quiet) {}

    int run() {
        if (!start()) {
            report_.summary();
            return kExitFailure;
        }
        follow();
        judgeEnd();
        report_.summary();
        if (signals_.interruption() != 0) {
            return kExitSignalBase + signals_.interruption();
        }
        if (done_ && *done_ >= kExitSignalBase) {
            return *done_;
        }
        return report_.exitCode();
    }

  private:
    struct Call {
        std::string check, reader, what;
    };

    bool start() {
        std::vector<std::string> args = ownArguments();
        if (args.empty()) {
            add(Verdict::Fail, "checked process", "",
                "could not be started: /proc/self/cmdline cannot be read");
            return false;
        }
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            add(Verdict::Fail, "checked process", "",
                std::string("could not be started: socketpair: ") + std::strerror(errno));
            return false;
        }
        // Everything the child needs is made before fork: after it, only calls that are safe
        // in a copy of a process with other threads.
        std::vector<std::string> environment;
        for (char **entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, kSocketVariable, std::strlen(kSocketVariable)) != 0) {
                environment.emplace_back(*entry);
            }
        }
        environment.push_back(std::string(kSocketVariable) + "=" + std::to_string(ends[1]));
        std::vector<char *> argv, envp;
        for (std::string &arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        for (std::string &entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Dies with bxhost; its stdout is bxhost's stderr, so that whatever the plug-in
            // prints never mixes with the report. In a process group of its own, so that a
            // Ctrl-C reaches it once, from bxhost (twice would end it at once, without finalize).
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            setpgid(0, 0);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            fcntl(ends[1], F_SETFD, 0);
            execve("/proc/self/exe", argv.data(), envp.data());
            _exit(127);
        }
        close(ends[1]);
        if (pid_ < 0) {
            close(ends[0]);
            add(Verdict::Fail, "checked process", "",
                std::string("could not be started: fork: ") + std::strerror(errno));
            return false;
        }
        socket_ = ends[0];
        fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // Reads and prints the checked process's lines until it has ended (or been killed).
    void follow() {
        Clock::time_point heard = Clock::now();
        std::optional<Clock::time_point> endBy;  // once told to end
        const double silence = options_.timeout + kSilenceMargin;
        for (;;) {
            pollfd entry = {eof_ ? -1 : socket_, POLLIN, 0};
            const int ready = poll(&entry, 1, 100);
            if (ready > 0 && readLines()) {
                heard = Clock::now();
            }
            if (reaped(WNOHANG)) {
                readLines();  // what it said before it ended and is still unread
                break;
            }
            if (broken_) {
                kill(pid_, SIGKILL);
                reapKilled();
                break;
            }
            if (signals_.interruption() != 0 && !endBy) {
                // A signal for bxhost ends the checks, with finalize, in the checked process.
                kill(pid_, signals_.interruption());
                endBy = after(options_.timeout + kEndBound);
            }
            const Clock::time_point now = Clock::now();
            if ((endBy && now >= *endBy) ||
                (!endBy && std::chrono::duration<double>(now - heard).count() > silence)) {
                silentFor_ = std::chrono::duration<double>(now - heard).count();
                kill(pid_, SIGKILL);
                reapKilled();
                break;
            }
        }
        close(socket_);
    }

    // True when anything was read.
    bool readLines() {
        bool any = false;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(socket_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 0) {
                eof_ = true;  // it has closed its end: only its ending is left to hear
            }
            if (n <= 0) {
                return any;
            }
            any = true;
            pending_.append(buffer, static_cast<size_t>(n));
            for (size_t end; !broken_ && (end = pending_.find('\n')) != std::string::npos;) {
                if (end > kMaxLine) {
                    break;  // told below, whether or not its end has come
                }
                const std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                handle(line);
            }
            if (!broken_ && pending_.size() > kMaxLine) {
                fault("sent a line of more than " + std::to_string(kMaxLine) + " bytes");
            }
            if (broken_) {
                return any;
            }
        }
    }

    void fault(const std::string &what) {
        if (!broken_) {
            broken_ = true;
            brokenWhy_ = what;
        }
    }

    void handle(const std::string &line) {
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (!object.is_object()) {
            fault("sent a line that is not a JSON object");
            return;
        }
        auto text = [&](const char *name) {
            const auto found = object.find(name);
            return found != object.end() && found->is_string() ? found->get<std::string>()
                                                               : std::string();
        };
        if (object.contains("call")) {  // before "check", which a call names too
            inFlight_ = Call{text("check"), text("reader"), text("call")};
        } else if (object.contains("check")) {
            const std::string result = text("result");
            const Verdict verdict = result == "pass"   ? Verdict::Pass
                                    : result == "warn" ? Verdict::Warn
                                    : result == "skip" ? Verdict::Skip
                                                       : Verdict::Fail;
            add(verdict, text("check"), text("reader"), text("reason"));
        } else if (object.contains("timing")) {
            const auto value = object.find("value");
            report_.timing(text("timing"), text("reader"),
                           value != object.end() && value->is_number() ? value->get<double>() : 0,
                           text("unit"));
        } else if (object.contains("note")) {
            const auto always = object.find("always");
            report_.note(text("note"),
                         always != object.end() && always->is_boolean() && always->get<bool>());

        } else if (object.contains("returned")) {
            if (inFlight_) {
                lastCall_ = inFlight_->what;
            }
            inFlight_.reset();
        } else if (object.contains("readers")) {
            readers_.clear();
            for (const nlohmann::json &id : object["readers"]) {
                if (id.is_string()) {
                    readers_.push_back(id.get<std::string>());
                }
            }
        } else if (object.contains("gaveUp")) {
            gaveUp_ = true;
        } else if (object.contains("done")) {
            const auto code = object.find("done");
            done_ = code->is_number_integer() ? code->get<int>() : kExitFailure;
        } else if (!object.contains("alive")) {
            fault("sent a line that is no part of a report");
        }
    }

    void add(Verdict verdict, const std::string &check, const std::string &reader,
             const std::string &reason) {
        judged_.insert(key(check, reader));
        report_.add(verdict, check, reader, reason);
    }

    bool reaped(int flags) {
        const pid_t got = waitpid(pid_, &status_, flags);
        if (got == pid_) {
            ended_ = true;
        }
        return ended_;
    }

    void reapKilled() {
        const Clock::time_point deadline = after(kEndBound);
        while (!reaped(WNOHANG) && Clock::now() < deadline) {
            poll(nullptr, 0, 10);
        }
    }

    // The verdict on how the checked process ended, and SKIP for the checks it did not reach.
    void judgeEnd() {
        std::string how;
        if (broken_) {
            how = brokenWhy_ + ", and was killed";
        } else if (!ended_) {
            how = "could not be reaped within " + secondsText(kEndBound) + " of SIGKILL";
        } else if (silentFor_ > 0) {
            how = signals_.interruption() != 0
                      ? "did not end within " + secondsText(options_.timeout + kEndBound) +
                            " of the signal, and was killed"
                      : "said nothing for " + secondsText(silentFor_) + " and was killed";
        } else {
            how = ending(status_);
        }
        const bool clean = ended_ && !broken_ && silentFor_ == 0 && WIFEXITED(status_);
        if (done_) {
            if (!clean || WEXITSTATUS(status_) != *done_) {
                add(Verdict::Fail, "checked process", "",
                    "after its checks, the checked process " + how + " instead of exiting with " +
                        std::to_string(*done_));
            }
            return;
        }
        if (!gaveUp_) {
            if (inFlight_ && judged_.count(key(inFlight_->check, inFlight_->reader)) == 0) {
                add(Verdict::Fail, inFlight_->check, inFlight_->reader,
                    inFlight_->what + " did not return: the checked process " + how);
            } else if (inFlight_) {
                add(Verdict::Fail, "checked process", inFlight_->reader,
                    inFlight_->what + " did not return: the checked process " + how);
            } else {
                add(Verdict::Fail, "checked process", "",
                    "the checked process " + how + " while no driver call was in flight" +
                        (lastCall_.empty() ? std::string()
                                           : " (the last, " + lastCall_ + ", had returned)"));
            }
        }
        report_.note(
            "the checked process ended before its checks were over: the checks after "
            "that point were not run",
            true);
        skipUnrun(gaveUp_ ? "not run: bxhost gave up on a call that did not return"
                          : "not run: the checked process " + how);
    }

    void skipUnrun(const std::string &why) {
        auto unrun = [&](const std::string &check, const std::string &reader) {
            if (judged_.count(key(check, reader)) == 0) {
                add(Verdict::Skip, check, reader, why);
            }
        };
        for (const char *check : kBeforeReaders) {
            unrun(check, "");
        }
        for (size_t i = 0; i < readers_.size(); ++i) {
            const std::string &reader = readers_[i];
            if (judged_.count(key("the rest", reader)) != 0) {
                continue;
            }
            for (const char *check : kReaderChecks) {
                unrun(check, reader);
            }
            if (options_.interactive && i == 0) {
                for (const char *check : kInteractiveChecks) {
                    unrun(check, reader);
                }
            }
        }
        for (const char *check : kAfterReaders) {
            const std::string name = check;
            if (name == "finalize" && judged_.count("finalize while capturing") != 0) {
                continue;
            }
            if (name == "capturing together") {
                bool any = false;
                for (const std::string &reader : readers_) {
                    any = any || judged_.count(key(name, reader)) != 0;
                }
                if (any) {
                    continue;
                }
            }
            unrun(name, "");
        }
    }

    const Options &options_;
    Session &signals_;
    CheckReport report_;
    pid_t pid_ = -1;
    int socket_ = -1;
    std::string pending_;  // a line not yet whole
    bool eof_ = false;     // the socket has ended
    bool broken_ = false;  // the checked process sent what is no report
    std::string brokenWhy_;
    std::optional<Call> inFlight_;  // the driver call begun and not yet returned
    std::string lastCall_;          // the last one that returned
    std::vector<std::string> readers_;
    std::set<std::string> judged_;  // "READER CHECK" or "CHECK": every verdict printed
    bool gaveUp_ = false;           // the checked process gave up on a call itself
    std::optional<int> done_;       // the checked process finished, with this exit code
    bool ended_ = false;
    int status_ = 0;        // its wait status, once ended_
    double silentFor_ = 0;  // > 0: it was killed for saying nothing that long
};

}  // namespace

int runCheck(SignalWatcher &signals, const Options &options) {
    const int socket = checkedSocket();
    if (socket >= 0) {
        return runCheckedProcess(signals, options, socket);
    }
    // A session with no driver, only so that Ctrl-C reaches the check.
    Session session(Driver{}, {});
    signals.attach(&session);
    Supervisor supervisor(options, session);
    const int code = supervisor.run();
    signals.attach(nullptr);
    return code;
}

}  // namespace bxhost
