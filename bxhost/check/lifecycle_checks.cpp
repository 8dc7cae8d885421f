// bxhost check: the loading, the driver's lifecycle and the timings; the contract on each reader
// is in reader_checks.cpp, the prompts in interactive_checks.cpp.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include "bxhost/check/checker.h"
#include "bxhost/commands.h"
#include "bxhost/device_info.h"
#include "bxhost/host.h"
#include "bxhost/plugin_abi.h"
#include "bxhost/session.h"

namespace bxhost {
namespace {

// The plug-in's monitor looks for readers about this often.
constexpr double kMonitorPeriod = 5.0;
// After the last reader the library lists has arrived, how long further arrivals are awaited.
constexpr double kArrivalQuiet = 0.5;
// Far off: a stop or finalize that took longer than this is worth a warning.
constexpr double kSlowStop = 2.0;
// 10 s with the period above. The warning needs more than that, so a finalize of exactly 10 s
// gives none.
constexpr double kSlowFinalize = 2 * kMonitorPeriod;
// An id no attached reader has (at most 10 characters, as every id).
constexpr const char *kUnknownId = "NoSuchId0";

// Made for the middle of a sentence: two items give "a, b", and an empty list gives "none" instead
// of a gap in the message.
std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text.empty() ? "none" : text;
}

// A driver name fit to show: non-empty, printable, short.
bool printableName(const std::string &name) {
    // The limit of 64 works together with the callers' strnlen(name, 65): a longer name reaches
    // this test cut to 65 characters and so still fails it. Bytes from 0x80 up fail whether char
    // is signed or not, being either negative or above 0x7E.
    return !name.empty() && name.size() <= 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The plug-in's entry returns its own class type, which bxhost knows only by its layout (see
// loader.cpp): clang's exact function-type check cannot hold for this call.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
bool sameTableTwice(void *pluginHandle) {
    auto entry = reinterpret_cast<GetCapPlugins>(dlsym(pluginHandle, kGetCapPluginsSymbol));
    if (entry == nullptr) {
        return false;
    }
    CaptureDriver **first = entry();
    CaptureDriver **second = entry();
    // The null test has to come first, as the entries are read through the pointer.
    return first != nullptr && first == second && first[0] == second[0];
}

}  // namespace

// Runs the whole check and gives the exit code. A signal outranks the checker's own result, so an
// interrupted run ends with kExitSignalBase plus the signal number even when the verdicts so far
// were good; done() is told that final code.
int runCheckedProcess(SignalWatcher &signals, const Options &options, int socket) {
    // A session with no driver, only so that Ctrl-C reaches the check.
    Session session(Driver{}, {});
    signals.attach(&session);
    Checker checker(options, session, socket);
    int code = checker.run();
    // The session is a local of this function, so it is detached before it goes out of scope.
    signals.attach(nullptr);
    code = session.interruption() != 0 ? kExitSignalBase + session.interruption() : code;
    checker.done(code);
    return code;
}

// No driver is known yet: load() sets driver_, readerHandle_ and driverName_, which is why run()
// calls it before the checks that use them.
Checker::Checker(const Options &options, Session &signals, int socket)
    : options_(options), signals_(signals), report_(socket) {}

// The order matters: the checks on readers need the arrivals, checkThreadPerReader leaves captures
// running for finalizeWhileCapturing to end, and initializeAgain needs a finalized driver. When
// initialize fails, all of that is passed over, finalize too, but the timings and the summary
// still come. A signal cuts the reader checks short and still lets finalize run.
int Checker::run() {
    if (!load()) {
        report_.summary();
        return kExitFailure;
    }
    if (initializeAndArrive()) {
        std::vector<std::string> readers;
        for (const std::string &reader : attached()) {
            if (options_.reader.empty() || reader == options_.reader) {
                readers.push_back(reader);
            }
        }
        report_.readers(readers);
        checkUnknownId();
        // attached() is asked anew after the unknown id check, so a reader that went in the
        // meantime is not started on. One that goes later is noticed by gone() within its own
        // checks.
        for (const std::string &reader : attached()) {
            if (!options_.reader.empty() && reader != options_.reader) {
                continue;
            }
            if (interrupted()) {
                break;
            }
            // Entered before the checks, because they take the reader out of checked_ again when
            // it is unknown, unplugged or cannot start. What remains is what the unplug and the
            // common capture may use.
            checked_.insert(reader);
            checkReader(reader);
        }
        if (options_.interactive && !checked_.empty() && !interrupted()) {
            checkUnplugReplug(*checked_.begin());
        }
        checkThreadPerReader();
        finalizeWhileCapturing();
        if (!interrupted()) {
            initializeAgain();
        }
    }
    if (interrupted()) {
        report_.note("interrupted by signal " + std::to_string(signals_.interruption()) +
                     ": the checks after that point were not run; finalize has run");
    }
    // Before the summary, since timings() may itself add a warning about slow stops.
    timings();
    report_.summary();
    if (caller_->hung()) {
        giveUp("a call");
    }
    return report_.exitCode();
}

// Runs body on the worker thread and waits at most options_.timeout for it. A call that overruns
// does not come back to the caller: the failure is reported and giveUp() ends the process, so the
// code after a call() may rely on having an answer. `took`, when given, receives the seconds the
// body needed.
int32_t Checker::call(const std::string &check, const std::string &reader, const std::string &what,
                      std::function<int32_t()> body, double *took) {
    // The answer and the time are held by shared pointers that the closure owns too, so the worker
    // can still write to them if it returns after the wait was given up.
    auto result = std::make_shared<int32_t>(INT32_MIN);
    auto elapsed = std::make_shared<double>(0);
    report_.callBegins(check, reader, what);
    const bool returned = caller_->run(
        [result, elapsed, body] {
            // Timed on the worker, right around the body, so that the handover between the threads
            // is not counted as the plug-in's time.
            const Clock::time_point start = Clock::now();
            *result = body();
            *elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        },
        options_.timeout);
    if (!returned) {
        // Reported first, because giveUp() does not return.
        failure(check, reader,
                what + " did not return within " + secondsText(options_.timeout) + " (--timeout)");
        giveUp(what);
    }
    report_.callReturned();
    if (took != nullptr) {
        *took = *elapsed;
    }
    return *result;
}

// Ends the process while a call is still stuck in a library. The report hears what hung before the
// exit, and the exit code is kExitFailure whatever the other verdicts were.
void Checker::giveUp(const std::string &what) {
    report_.note("not calling finalize: " + what +
                     " has not returned, and finalize would wait for it; exiting at once",
                 true);
    report_.gaveUp(what);
    // _exit does not write out the buffers of stdio, so without these two flushes the last
    // messages could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // The worker is still inside the plug-in: no destructor may run and no thread be joined.
    (void)caller_.release();
    _exit(kExitFailure);
}

bool Checker::interrupted() {
    // Asked in every wait, at least ten times a second: the checking process hears that this
    // one is not stuck.
    report_.alive();
    return signals_.interruption() != 0;
}

// The wait to use for anything that may last: it passes interrupted() along, which also gives the
// sign of life. Where a signal must be told from a timeout, the caller asks interrupted()
// afterwards, as checkStopFromCallback does.
bool Checker::waitFor(const std::function<bool()> &done, double limit) {
    return recorder_.waitFor(done, limit, [this] { return interrupted(); });
}

// Replays the log of plug events instead of keeping a list of its own. 21 for A, 21 for B, then 20
// for A leaves B. The order is that of arrival. An id that arrived twice stands here twice, and
// one event 20 removes both entries.
std::vector<std::string> Checker::attached() {
    std::vector<std::string> readers;
    for (const PlugEvent &event : recorder_.plugs()) {
        if (event.code == kPlugged) {
            readers.push_back(event.reader);
        } else if (event.code == kUnplugged) {
            std::erase(readers, event.reader);
        }
    }
    return readers;
}

// True from the first event 20 of this id on, and it stays true even if a later 21 gives the same
// id again. That fits the rule that an id is not given twice; for the present state ask present()
// or attached().
bool Checker::gone(const std::string &reader) {
    for (const PlugEvent &event : recorder_.plugs()) {
        if (event.code == kUnplugged && event.reader == reader) {
            return true;
        }
    }
    return false;
}

// False only when one of the two libraries cannot be used. A changed table or a bad driver name is
// reported as a failure, but the driver can still be called, so the run goes on.
bool Checker::load() {
    const std::string readerPath = readerLibraryPath(options_);
    const std::string pluginFile = pluginPath(options_);
    report_.note(std::string("bxhost ") + BXHOST_VERSION + ", reader library " + readerPath +
                 ", plug-in " + pluginFile);
    // Each step's outcome, for the verdict of each library: shared with the worker, which may
    // be abandoned while it still loads.
    struct Steps {
        // Both start out as failures, so a plug-in that was not tried because the reader library
        // failed does not look loaded.
        Result<void *> reader = Failure{};
        Result<LoadedPlugin> plugin = Failure{};
        std::string sandbox;  // how the reader library's helpers run, when it says
    };
    auto loaded = std::make_shared<Steps>();
    report_.callBegins("plug-in", "", "loading the libraries (dlopen, getCapPlugins, getName)");
    // Done without call(), which can carry back only an int32_t: here the outcome is the whole
    // Steps. The bound and the end by giveUp() are the same.
    if (!caller_->run(
            [loaded, readerPath, pluginFile] {
                loaded->reader = openReaderLibrary(readerPath);
                if (loaded->reader) {
                    // A call into the library like any other: on the worker, within the bound.
                    loaded->sandbox = helperSandbox(*loaded->reader);
                    loaded->plugin = loadPlugin(readerPath, pluginFile);
                }
            },
            options_.timeout)) {
        failure("load", "",
                "loading the libraries (dlopen, getCapPlugins, getName) did not return within " +
                    secondsText(options_.timeout));
        giveUp("loading");
    }
    report_.callReturned();
    if (!loaded->reader) {
        failure("reader library", "", loaded->reader.message());
        // The plug-in was not tried, so it gets a skip and not a failure of its own.
        skip("plug-in", "", "the reader library did not load");
        return false;
    }
    const LibraryFile reader = describeLibrary(*loaded->reader);
    pass("reader library", "",
         reader.path + " (SONAME " + (reader.soname.empty() ? "none" : reader.soname) +
             ") loads and exports the eight ABS calls");
    if (!loaded->sandbox.empty()) {
        report_.note("reader library's helpers: " + loaded->sandbox, true);
    }
    if (!loaded->plugin) {
        failure("plug-in", "", loaded->plugin.message());
        return false;
    }
    const LoadedPlugin &libraries = *loaded->plugin;
    const LibraryFile plugin = describeLibrary(libraries.pluginHandle);
    pass("plug-in", "",
         plugin.path + " (SONAME " + (plugin.soname.empty() ? "none" : plugin.soname) +
             ") exports getCapPlugins; entry 0 of its table is a driver");
    void *pluginHandle = libraries.pluginHandle;
    // call() carries a number, so the yes or no travels as 1 or 0.
    const int32_t same = call("plug-in table", "", "getCapPlugins",
                              [pluginHandle] { return sameTableTwice(pluginHandle) ? 1 : 0; });
    if (same == 1) {
        pass("plug-in table", "",
             "getCapPlugins gives the same table, with the same driver, each call");
    } else {
        failure("plug-in table", "", "getCapPlugins gave another table or driver on a second call");
    }
    // Set before initializeAndArrive and the later checks, which copy driver_ into the closures
    // they hand to the worker.
    driver_ = libraries.driver;
    readerHandle_ = libraries.readerHandle;
    recorder_.setDriver(driver_);
    const char *name = libraries.driverName;
    // Reads at most 65 bytes, so a text without an end is not followed further. An 80 character
    // name is kept as 65 characters, one more than printableName allows, and so fails there.
    driverName_ = name != nullptr ? std::string(name, strnlen(name, 65)) : "";
    if (name == nullptr) {
        failure("driver name", "", "getName returned a null pointer");
    } else if (!printableName(driverName_)) {
        failure("driver name", "", "getName returned an empty, overlong or unprintable text");
    } else {
        pass("driver name", "", "getName: \"" + driverName_ + "\"");
    }
    return true;
}

// False means that initialize did not answer 0, and run() then makes no further call to the
// driver. A bad arrival or name does not make it false: those have verdicts of their own.
bool Checker::initializeAndArrive() {
    recorder_.initializeCalled();
    Driver driver = driver_;
    const int32_t result = call("initialize", "", "initialize", [driver]() mutable {
        return driver.initialize(&Recorder::onPlug);
    });
    if (result != kOk) {
        failure("initialize", "", "answered " + codeText(result) + ", not 0");
        return false;
    }
    pass("initialize", "", "0 (CAP_OK)");
    // The time is taken after initialize has returned, so an arrival reported during the call lies
    // before it. arrivals() allows for that.
    checkArrival(secondsSinceStart());
    checkNameWhileRunning();
    return true;
}

bool Checker::present(const std::string &reader) {
    const std::vector<std::string> readers = attached();
    return std::find(readers.begin(), readers.end(), reader) != readers.end();
}

// Waits in two stages: first for the wanted reader or the number listed, then until it is quiet.
// With 2 readers listed and a timeout of 10 s, the first stage ends at the second arrival or after
// 15 s. With none listed it lasts only half a second. No verdict is given here; checkArrival
// judges what has come.
void Checker::awaitArrivals(bool known, size_t listed) {
    const std::string &wanted = options_.reader;
    // The library's count when it gave one, else the first pass is taken as over when nothing
    // more arrives for a while (as `bxhost list` judges it); then a short wait for extras.
    waitFor(
        [&] {
            return !wanted.empty() ? present(wanted)
                                   : known && listed > 0 && attached().size() >= listed;
        },
        known && listed == 0 ? kArrivalQuiet : kMonitorPeriod + options_.timeout);
    // Each further event starts a new half second, and the first half second without one ends the
    // loop. Events 20 count as well, since it is the length of the log that is compared.
    for (size_t seen = recorder_.plugs().size();;) {
        waitFor([&] { return recorder_.plugs().size() != seen; }, kArrivalQuiet);
        const size_t now = recorder_.plugs().size();
        if (now == seen || interrupted()) {
            break;
        }
        seen = now;
    }
}

// Goes through the log once and collects the faults and the time of the last arrival, counted from
// initializedAt. It also records the first arrival as a figure.
Checker::Arrivals Checker::arrivals(double initializedAt) {
    const std::vector<PlugEvent> plugs = recorder_.plugs();
    Arrivals seen;
    std::vector<std::string> &faults = seen.faults;
    double &last = seen.last;
    if (const int unnamed = recorder_.nullIds().plugs; unnamed > 0) {
        faults.push_back(counted(unnamed, "PlugCallback") + " gave a null reader id");
    }
    std::map<std::string, bool> present21;
    for (const PlugEvent &event : plugs) {
        if (event.code == kPlugged) {
            // An id not seen before starts as false here, so its first 21 is no fault. 21, 20, 21
            // for one id is accepted as well, while 21, 21 is told as a double arrival.
            if (present21[event.reader]) {
                faults.push_back(event.reader + " arrived twice without an event 20 between");
            }
            present21[event.reader] = true;
            last = std::max(last, event.time - initializedAt);
            // Empty only until the first arrival is recorded, as the other figures are added later
            // in run(). A check that adds a figure before checkArrival would suppress this one.
            // The lower limit of 0 is for an arrival during initialize: one at 1.8 s with
            // initialize back at 2.0 s gives 0, not -0.2.
            if (figures_.empty()) {
                figures_.push_back({"first arrival after initialize", "",
                                    std::max(0.0, event.time - initializedAt), "s"});
            }
        } else if (event.code == kUnplugged) {
            present21[event.reader] = false;
        } else {
            faults.push_back("PlugCallback gave event " + std::to_string(event.code) + " for " +
                             event.reader + ", neither 21 nor 20");
        }
    }
    return seen;
}

void Checker::checkArrival(double initializedAt) {
    // How many readers the reader library itself sees, to know how many arrivals to await.
    // Nothing listed while the call overran: the verdict is then the call's.
    auto devices = std::make_shared<DeviceList>(std::vector<std::string>{});
    void *handle = readerHandle_;
    // The 0 returned is not looked at: the answer travels in *devices. It goes through call()
    // because the library's function may hang like the plug-in's.
    call("arrival", "", "ABSEnumerateDevices of the reader library", [devices, handle] {
        *devices = askReaderLibrary(handle);
        return 0;
    });
    const bool known = devices->ok();
    // 0 stands both for an empty list and for a list that could not be had, so `known` has to be
    // asked along with it.
    const size_t listed = known ? (*devices)->size() : 0;
    const std::string &wanted = options_.reader;
    awaitArrivals(known, listed);
    const auto [faults, last] = arrivals(initializedAt);
    const std::vector<std::string> readers = attached();
    // Kept for initializeAgain, which expects as many readers to arrive the second time.
    arrivedFirst_ = readers.size();
    const std::string ids = joined(readers);
    const std::string library =
        known ? "the reader library lists " + std::to_string(listed) + " device" +
                    (listed == 1 ? "" : "s")
              : "the reader library's own list is not known: " + devices->message();
    // The first branch that fits gives the one verdict, so broken events come before missing
    // readers, and those before lateness. More arrivals than devices listed is no fault. With
    // nothing attached there is only a warning. A last arrival at 6.2 s warns of 1.2 s beyond the
    // period.
    if (!faults.empty()) {
        failure("arrival", "", joined(faults));
    } else if (!wanted.empty() && !present(wanted)) {
        failure("arrival", "", wanted + " did not arrive as 21 (attached: " + ids + ")");
    } else if (known && readers.size() < listed) {
        failure("arrival", "",
                library + ", but " + std::to_string(readers.size()) + " arrived as 21 within " +
                    secondsText(kMonitorPeriod + options_.timeout) + ": " + ids);
    } else if (readers.empty()) {
        warn("arrival", "",
             "no reader attached (" + library +
                 "): the contract on readers is "
                 "not checked");
    } else if (last > kMonitorPeriod) {
        warn("arrival", "",
             "the last reader arrived " + secondsText(last) + " after initialize, " +
                 secondsText(last - kMonitorPeriod) + " beyond the monitor's 5 s period: " + ids);
    } else {
        pass("arrival", "",
             counted(readers.size(), "reader") + " arrived as 21 within " + secondsText(last) +
                 " (" + library + "): " + ids);
    }
}

void Checker::checkNameWhileRunning() {
    Driver driver = driver_;
    auto name = std::make_shared<std::string>();
    const int32_t got = call("getName", "", "getName", [driver, name]() mutable {
        // The text is copied on the worker, inside the timed call, so that reading it is under the
        // same bound. It is cut at 65 as in load(), or a long name would differ from driverName_
        // by its length alone.
        const char *text = driver.getName();
        *name = text != nullptr ? std::string(text, strnlen(text, 65)) : "";
        // Keeps a null pointer apart from an empty name, both of which leave *name empty.
        return text != nullptr ? 1 : 0;
    });
    if (got == 0) {
        failure("getName", "", "getName returned a null pointer while running");
    } else if (*name != driverName_) {
        failure("getName", "",
                "\"" + *name + "\" while running, \"" + driverName_ + "\" before initialize");
    } else {
        pass("getName", "", "\"" + *name + "\" while running, as before initialize");
    }
}

// Both calls are made before anything is judged, and they share one verdict that names whichever
// answered something other than -4.
void Checker::checkUnknownId() {
    const std::string id = kUnknownId;
    Driver driver = driver_;
    const int32_t start =
        call("unknown id", "", "startCapture(" + id + ")", [driver, id]() mutable {
            return driver.startCapture(id.c_str(), &Recorder::onStatus, &Recorder::onImage,
                                       nullptr);
        });
    const int32_t stop = call("unknown id", "", "stopCapture(" + id + ")",
                              [driver, id]() mutable { return driver.stopCapture(id.c_str()); });
    std::vector<std::string> wrong;
    if (start != kSensorNotFound) {
        wrong.push_back("startCapture answered " + codeText(start));
    }
    if (stop != kSensorNotFound) {
        wrong.push_back("stopCapture answered " + codeText(stop));
    }
    if (wrong.empty()) {
        pass("unknown id", "", "startCapture and stopCapture of " + id + " answer -4");
    } else {
        failure("unknown id", "", id + ", never reported: " + joined(wrong) + ", not -4");
    }
}

// Ends the captures that checkThreadPerReader left running. With none, the check goes by the plain
// name "finalize", so the report does not claim that a capture was under way. Finalizing a second
// time must then answer -9.
void Checker::finalizeWhileCapturing() {
    const bool capturing = !capturing_.empty();
    const std::string check = capturing ? "finalize while capturing" : "finalize";
    Driver driver = driver_;
    double took = 0;
    const int32_t result = call(
        check, "", "finalize", [driver]() mutable { return driver.finalize(); }, &took);
    recorder_.finalizeReturned();
    figures_.push_back({"finalize", "", took, "s"});
    if (result != kOk) {
        failure(check, "", "answered " + codeText(result) + ", not 0");
    } else {
        pass(check, "",
             "0 in " + secondsText(took) +
                 (capturing ? " with " + joined(capturing_) + " capturing" : std::string()));
    }
    // Comes on top of the verdict above: a finalize that took 12 s and answered 0 passes and also
    // gets a warning of 2 s too many.
    if (took > kSlowFinalize) {
        warn("finalize time", "",
             secondsText(took) + ", " + secondsText(took - kSlowFinalize) + " more than the " +
                 secondsText(kSlowFinalize) + " two monitor periods take");
    }
    if (capturing) {
        const std::vector<std::string> readers = capturing_;
        capturing_.clear();
        // Each reader has a window of its own, one after the other, so three readers take about
        // three seconds.
        for (const std::string &reader : readers) {
            checkNoLateCallback("no callback after finalize", reader, "finalize");
        }
    }
    const int32_t again =
        call("second finalize", "", "finalize", [driver]() mutable { return driver.finalize(); });
    if (again == kNotInitialized) {
        pass("second finalize", "", "-9 (CAP_ERROR_NOT_INITIALIZED)");
    } else {
        failure("second finalize", "", "answered " + codeText(again) + ", not -9");
    }
}

// Checks that a finalized driver can be started anew and gives ids not used before. The log goes
// on from the first run, so the old events are set apart by their number, `before`, and not by
// clearing them.
void Checker::initializeAgain() {
    const std::vector<PlugEvent> before = recorder_.plugs();
    std::set<std::string> seen;
    for (const PlugEvent &event : before) {
        seen.insert(event.reader);
    }
    Driver driver = driver_;
    const int32_t result = call("initialize again", "", "initialize", [driver]() mutable {
        return driver.initialize(&Recorder::onPlug);
    });
    recorder_.initializeCalled();
    if (result != kOk) {
        failure("initialize again", "", "initialize after finalize answered " + codeText(result));
        return;
    }
    auto arrivedAgain = [&] {
        size_t count = 0;
        for (const PlugEvent &event : recorder_.plugs()) {
            count += event.code == kPlugged ? 1 : 0;
        }
        return count;
    };
    // Arrivals of the first run, to be taken off the total: with 3 earlier and 5 now, 2 have
    // arrived again. The log only grows here, so the difference does not fall below zero.
    size_t earlier = 0;
    for (const PlugEvent &event : before) {
        earlier += event.code == kPlugged ? 1 : 0;
    }
    const size_t expected = arrivedFirst_;
    waitFor([&] { return arrivedAgain() - earlier >= expected; },
            expected == 0 ? kArrivalQuiet : kMonitorPeriod + options_.timeout);
    std::vector<std::string> fresh, reused;
    const std::vector<PlugEvent> all = recorder_.plugs();
    // Starts behind the old events. An id that occurs in one of those, be it a 21 or a 20, counts
    // as reused.
    for (size_t i = before.size(); i < all.size(); ++i) {
        if (all[i].code == kPlugged) {
            (seen.count(all[i].reader) != 0 ? reused : fresh).push_back(all[i].reader);
        }
    }
    double took = 0;
    // Finalized before the arrivals are judged, so that the driver is shut down whichever verdict
    // follows.
    const int32_t finalized = call(
        "initialize again", "", "finalize", [driver]() mutable { return driver.finalize(); },
        &took);
    recorder_.finalizeReturned();
    if (!reused.empty()) {
        failure("initialize again", "", "ids given again after finalize: " + joined(reused));
    } else if (fresh.size() < expected) {
        failure("initialize again", "",
                std::to_string(fresh.size()) + " of the " + std::to_string(expected) +
                    " readers arrived again: " + joined(fresh));
    } else if (finalized != kOk) {
        failure("initialize again", "", "the finalize after it answered " + codeText(finalized));
    } else {
        pass("initialize again", "",
             "0; " + counted(fresh.size(), "reader") + " arrived again, with " +
                 (fresh.size() == 1 ? "a new id" : "new ids") + " (" + joined(fresh) +
                 "); finalize 0");
    }
}

void Checker::timings() {
    for (const Figure &figure : figures_) {
        report_.timing(figure.name, figure.reader, figure.value, figure.unit);
    }
    if (!stopLatencies_.empty()) {
        std::vector<double> sorted = stopLatencies_;
        std::sort(sorted.begin(), sorted.end());
        // With an even number of stops this is the upper of the two middle values: of 0.1, 0.2,
        // 0.3 and 0.4 s it is index 2, so 0.3.
        const double median = sorted[sorted.size() / 2];
        const double worst = sorted.back();
        report_.timing("stop latency, median of " + std::to_string(sorted.size()), "", median, "s");
        report_.timing("stop latency, worst", "", worst, "s");
        if (worst > kSlowStop) {
            warn("stop time", "",
                 "the slowest stopCapture took " + secondsText(worst) + ", " +
                     secondsText(worst - kSlowStop) + " more than the " + secondsText(kSlowStop) +
                     " a host may expect");
        }
    }
}

}  // namespace bxhost
