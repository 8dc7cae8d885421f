// bxhost check's runner: the contract's steps in order, each its own verdict, every driver call
// bounded. One object per run, used by the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bxhost/check/bounded_caller.h"
#include "bxhost/check/recorder.h"
#include "bxhost/check/report.h"
#include "bxhost/cli.h"
#include "bxhost/loader.h"

namespace bxhost {

class Session;

// Runs in the checked process (see command.cpp): its report goes to the checking
// process through `socket`, which prints it and judges how this process ended.
class Checker {
  public:
    Checker(const Options &options, Session &signals, int socket);
    // Runs every check; returns the exit code. Does not return when a call overran its bound:
    // the process then ends with _exit (see giveUp).
    int run();
    // Tells the checking process that the run is over, with its exit code.
    void done(int code) { report_.done(code); }

  private:
    // Loading (lifecycle_checks.cpp).
    bool load();
    bool initializeAndArrive();
    void checkUnknownId();
    void finalizeWhileCapturing();
    void initializeAgain();
    void timings();

    // initializeAndArrive's steps: the arrivals awaited, as the reader library counts them
    // when it does, and judged; getName again while running.
    struct Arrivals {
        std::vector<std::string> faults;  // events the contract does not allow
        double last = 0;                  // the last 21's time after initialize
    };
    bool present(const std::string &reader);
    void awaitArrivals(bool known, size_t listed);
    Arrivals arrivals(double initializedAt);
    void checkArrival(double initializedAt);
    void checkNameWhileRunning();

    // The contract on one reader (reader_checks.cpp).
    void checkReader(const std::string &reader);
    // Its steps in order; each false (or nothing) when the rest of the reader is skipped.
    bool checkIdleStop(const std::string &reader);
    std::optional<double> checkStart(const std::string &reader);            // when start was called
    bool checkWhileCapturing(const std::string &reader, double startedAt);  // whether images come
    bool checkStop(const std::string &reader);
    void checkStartAgain(const std::string &reader, bool imagesCome);
    bool checkImages(const std::string &reader);
    void judgeCapture(const std::string &reader, const CaptureRecord &record);
    void checkNoLateCallback(const std::string &check, const std::string &reader,
                             const char *after);
    void checkStopFromCallback(const std::string &reader, bool imagesCome);
    void checkThreadPerReader();

    // The prompts (interactive_checks.cpp).
    void prompt(const std::string &text, double seconds);
    bool promptUntil(const std::string &text, double seconds, const std::function<bool()> &done);
    void checkUnplugReplug(const std::string &reader);

    // Runs `call` on the worker with the bound; on overrun reports FAIL for `check` naming
    // `what` and gives up. `seconds`, when given, gets how long the call took.
    int32_t call(const std::string &check, const std::string &reader, const std::string &what,
                 std::function<int32_t()> call, double *seconds = nullptr);
    [[noreturn]] void giveUp(const std::string &what);
    // Waits for `done` with the lock of the recorder held, at most `seconds`, or until Ctrl-C.
    bool waitFor(const std::function<bool()> &done, double seconds);
    bool interrupted();
    // The readers reported with 21 and not since with 20, in order of arrival.
    std::vector<std::string> attached();
    bool gone(const std::string &reader);
    void pass(const std::string &check, const std::string &reader, const std::string &why) {
        report_.add(Verdict::Pass, check, reader, why);
    }
    void failure(const std::string &check, const std::string &reader, const std::string &why) {
        report_.add(Verdict::Fail, check, reader, why);
    }
    void warn(const std::string &check, const std::string &reader, const std::string &why) {
        report_.add(Verdict::Warn, check, reader, why);
    }
    void skip(const std::string &check, const std::string &reader, const std::string &why) {
        report_.add(Verdict::Skip, check, reader, why);
    }

    const Options &options_;
    Session &signals_;
    CheckReport report_;
    // Owned, but leaked by giveUp: a hung worker must never be joined.
    std::unique_ptr<BoundedCaller> caller_ = std::make_unique<BoundedCaller>();
    Recorder &recorder_ = Recorder::instance();
    Driver driver_;
    void *readerHandle_ = nullptr;
    std::string driverName_;
    std::set<std::string> checked_;  // readers checked and usable for the captures at the end
    size_t arrivedFirst_ = 0;        // readers that arrived after the first initialize
    // Timings seen, per reader where it has one.
    struct Figure {
        std::string name, reader;
        double value;
        std::string unit;
    };
    std::vector<Figure> figures_;
    std::vector<double> stopLatencies_;
    std::vector<std::string> capturing_;  // readers the check started and has not stopped
    NullIds nullsAtStart_;                // the null-id callbacks before a reader's first start
};

class SignalWatcher;

// The checked process's part of bxhost check (lifecycle_checks.cpp): runs the checks, reporting
// through `socket`; returns the exit code.
int runCheckedProcess(SignalWatcher &signals, const Options &options, int socket);

}  // namespace bxhost
