// The simulated reader library's calls, put together from its parts: nesting and enumeration,
// the ledger's side of ABSFree, reset and unload, the handshakes, and loading scenarios.
#include "simulator/simulator.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bxsim {
namespace {

// The most bytes of an enumeration mask that are scanned and remembered; a longer mask is cut
// there.
constexpr size_t kMaxMask = 4096;
constexpr uint32_t kMaxImageSide = 4096;

// Copies as much as fits, always ending in NUL, and returns the full length, so a result of `size`
// or more means the text was cut. Ten bytes into a buffer of 4 give three bytes and the NUL, and
// return 10. A null buffer or size 0 only asks for the length.
int32_t copyText(const std::string &text, char *out, uint32_t size) {
    if (out != nullptr && size > 0) {
        const size_t n = std::min<size_t>(text.size(), size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return static_cast<int32_t>(text.size());
}

// Reads a scenario file of at most kMaxScenarioText bytes (a regular file, opened so that it
// cannot block); on failure returns false and says why.
bool readScenarioFile(const char *name, std::string &content, std::string &fault) {
    std::vector<unsigned char> bytes;
    if (std::string reason = readRegularFile(name, kMaxScenarioText, 0, bytes); !reason.empty()) {
        fault = std::string("cannot read scenario file ") + name + ": " + reason;
        return false;
    }
    content.assign(bytes.begin(), bytes.end());
    if (content.find('\0') != std::string::npos) {
        fault = std::string("scenario file is not text ") + name;
    }
    return fault.empty();
}

// The signal that interrupted the load at library load (0: none). Set only by onLoadSignal.
// Owner: loadFromEnvironment. Rule: lock-free, so a handler may store it; read by the load.
std::atomic<int> loadSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onLoadSignal(int signal) {
    loadSignal.store(signal);
}

// The library loads its scenario inside dlopen, in the host's thread: a load of many images
// takes seconds, and a Ctrl-C then must not wait for it, nor be lost. For the load only, SIGINT
// and SIGTERM get a handler that notes the signal (the load stops between files and lines), and
// the loading thread takes them even where the host blocks them (a host that sigwaits for them
// in a thread of its own would otherwise see its Ctrl-C only after the load). After the load the
// thread's mask and the host's dispositions are back, and a noted signal is sent to the process
// again: the host ends, or handles it (by its handler or its sigwait), as it would have, a
// moment late. A host thread already waiting in sigwait also has the signal open, and the kernel
// may hand it to that thread instead: the host then has its Ctrl-C at once, and the load, never
// told, runs to its end (within its budget). A signal the host ignores is left alone; a
// disposition the host changed meanwhile (in another thread) is kept.
class LoadSignals {
  public:
    LoadSignals() {
        loadSignal.store(0);
        sigset_t taken;
        sigemptyset(&taken);
        for (size_t i = 0; i < 2; ++i) {
            struct sigaction ours {};
            ours.sa_handler = onLoadSignal;
            sigemptyset(&ours.sa_mask);
            installed_[i] = sigaction(kSignals[i], nullptr, &previous_[i]) == 0 &&
                            previous_[i].sa_handler != SIG_IGN &&
                            sigaction(kSignals[i], &ours, nullptr) == 0;
            if (installed_[i]) {
                sigaddset(&taken, kSignals[i]);
            }
        }
        maskSaved_ = pthread_sigmask(SIG_UNBLOCK, &taken, &mask_) == 0;
    }
    ~LoadSignals() {
        // The mask first: a signal that comes between the two steps then finds no thread of
        // ours left with it open under the host's disposition.
        if (maskSaved_) {
            pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        }
        for (size_t i = 0; i < 2; ++i) {
            struct sigaction now {};
            if (installed_[i] && sigaction(kSignals[i], nullptr, &now) == 0 &&
                now.sa_handler == onLoadSignal) {
                sigaction(kSignals[i], &previous_[i], nullptr);
            }
        }
        if (const int signal = loadSignal.load(); signal != 0) {
            kill(getpid(), signal);
        }
    }
    LoadSignals(const LoadSignals &) = delete;
    LoadSignals &operator=(const LoadSignals &) = delete;

  private:
    static constexpr int kSignals[2] = {SIGINT, SIGTERM};
    struct sigaction previous_[2]{};
    bool installed_[2] = {false, false};
    sigset_t mask_{};
    bool maskSaved_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader-library calls

int32_t Simulator::initialize() {
    Held lock;
    ++state_.stats.initialize_calls;
    if (!state_.startFault.empty()) {
        return BXSIM_STATUS_FAILED;
    }
    int32_t status = 0;
    if (state_.scriptedFailure(BXSIM_CALL_INITIALIZE, {}, status)) {
        return status;
    }
    ++state_.depth;
    timer_.startClockIfPending();
    state_.changed.notify_all();
    return ABS_STATUS_OK;
}

// Undoes one initialize. With two nested calls the first terminate goes from 2 to 1 and leaves
// grabs alone; the second reaches 0 and ends them with BXSIM_STATUS_FAILED. At depth 0 the call is
// counted as unbalanced and fails, which also keeps the counter from wrapping.
int32_t Simulator::terminate() {
    Held lock;
    ++state_.stats.terminate_calls;
    if (state_.depth == 0) {
        ++state_.stats.unbalanced_terminates;
        return BXSIM_STATUS_FAILED;
    }
    if (--state_.depth == 0) {
        engine_.endGrabs(0, true, BXSIM_STATUS_FAILED);
    }
    state_.changed.notify_all();
    return ABS_STATUS_OK;
}

// Hands out one zeroed block holding the count and fixed-size device items, which the caller gives
// back through release. An uninitialized library fails whatever was scripted, and a scripted
// status comes before the check for null arguments.
int32_t Simulator::enumerate(const char *mask, AbsDeviceList **list) {
    Held lock;
    ++state_.stats.enumerate_calls;
    if (list != nullptr) {
        *list = nullptr;
    }
    // Remembered before any check, so lastMask also reports the mask of a call that failed. A null
    // mask is told apart from an empty one by haveMask_.
    haveMask_ = mask != nullptr;
    lastMask_.assign(mask != nullptr ? mask : "", mask != nullptr ? strnlen(mask, kMaxMask) : 0);
    int32_t status = 0;
    const bool scripted = state_.scriptedFailure(BXSIM_CALL_ENUMERATE, {}, status);
    if (state_.depth == 0) {
        ++state_.stats.calls_while_uninitialized;
        status = BXSIM_STATUS_FAILED;
    } else if (!scripted && (mask == nullptr || list == nullptr)) {
        status = BXSIM_STATUS_FAILED;
    } else if (!scripted) {
        const std::vector<const std::string *> devices = engine_.attachedDevices();
        const auto count = static_cast<uint32_t>(devices.size());
        // Zeroed memory supplies the padding: only the characters of each name are copied, and the
        // rest of its item stays 0. Names must be no longer than ABS_DEVICE_ITEM_SIZE.
        void *memory = std::calloc(1, absDeviceListSize(count));
        if (memory == nullptr) {
            status = BXSIM_STATUS_FAILED;
        } else {
            // The block is entered in the ledger before the caller can see it, since release frees
            // only what the ledger knows. If the entry throws, nobody else owns the block, so it
            // is freed here.
            try {
                ledger_.handOut(memory, MemoryKind::List, true);
            } catch (...) {
                std::free(memory);
                throw;
            }
            auto *bytes = static_cast<char *>(memory);
            std::memcpy(bytes, &count, sizeof count);
            for (uint32_t i = 0; i < count; ++i) {
                // Item i starts at the header size plus i item sizes, so the first name follows
                // the header directly.
                std::memcpy(bytes + ABS_DEVICE_LIST_HEADER_SIZE +
                                static_cast<size_t>(i) * ABS_DEVICE_ITEM_SIZE,
                            devices[i]->data(), devices[i]->size());
            }
            *list = static_cast<AbsDeviceList *>(memory);
        }
    }
    // Counts failed calls as well, so waitEnumerations waits for calls that have finished, not for
    // successful ones.
    ++enumerationsReturned_;
    state_.changed.notify_all();
    return status;
}

int32_t Simulator::open(const char *device, uint32_t *connection) {
    Held lock;
    return engine_.open(device, connection);
}

int32_t Simulator::grab(uint32_t connection, AbsOperation *operation, uint32_t purpose,
                        AbsImage **image, uint32_t flags) {
    Held lock;
    return engine_.grab(connection, operation, purpose, image, flags);
}

// Collects the readers under the lock and wakes them after it. The shared pointers keep each
// reader alive in between, when another thread may already be changing the engine's state.
int32_t Simulator::cancel(uint32_t connection, uint32_t number) {
    // Woken after the lock is free: a grab woken under it would only block on it again, and a
    // stop of hundreds of readers then queues every woken grab behind the next cancel.
    std::vector<std::shared_ptr<Reader>> woken;
    int32_t status = BXSIM_STATUS_FAILED;
    {
        Held lock;
        status = engine_.cancel(connection, number, woken);
    }
    for (const auto &reader : woken) {
        reader->wake.notify_all();
    }
    return status;
}

int32_t Simulator::close(uint32_t connection) {
    Held lock;
    return engine_.close(connection);
}

// Frees a block only if the ledger takes it back, so an unknown pointer or a second release never
// reaches std::free. While uninitialized the call is counted and returns failure, yet a known
// block is still freed. Null succeeds without being counted.
int32_t Simulator::release(void *memory) {
    if (memory == nullptr) {
        return ABS_STATUS_OK;
    }
    int32_t status = ABS_STATUS_OK;
    {
        Held lock;
        if (state_.depth == 0) {
            ++state_.stats.calls_while_uninitialized;
            status = BXSIM_STATUS_FAILED;
        }
        if (ledger_.takeBack(memory) != Ledger::Return::Taken) {
            return BXSIM_STATUS_FAILED;
        }
    }
    std::free(memory);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Reset and unload

void Simulator::reset() {
    Held lock;
    // A counter rather than a flag, so that when two threads reset at once the first to finish
    // does not end the other's reset.
    ++state_.resetting;
    // Even if clearing throws, grabs must not stay refused for ever.
    struct Done {
        LibraryState &state;
        ~Done() BX_REQUIRES(libraryLock) {
            --state.resetting;
            state.changed.notify_all();
        }
    } done{state_};
    ++state_.epoch;
    engine_.cancelAll();
    std::thread timer = timer_.stop();
    // Joined with the lock released, because a timer thread waiting for that lock could otherwise
    // never end.
    if (timer.joinable()) {
        Released unlocked;
        timer.join();
    }
    // Grabs of this thread (reset from inside a progress callback) cannot be waited for; they
    // notice the new epoch when their callback returns.
    const auto self = std::this_thread::get_id();
    // Tested again after every wake, because one notification may stand for a single finished grab
    // or for some other change.
    while (engine_.anyRunningBesides(self)) {
        waitOn(state_.changed);
    }
    clear();
}

// Shared by reset and unload; the lock must be held. scenarioError_ is left alone, so the last
// load error can still be read after a plain reset.
void Simulator::clear() {
    state_.clear();
    engine_.clear();
    ledger_.clear();
    timer_.clear();
    enumerationsReturned_ = 0;
    haveMask_ = false;
    // Swapping with an empty string also gives up the storage, which clear() would usually keep.
    std::string().swap(lastMask_);
}

// Unlike reset this does not wait for running grabs, since at process exit they might never
// return. It wakes them, joins the timer and tears down only if none is left. The early return
// skips images_ as well.
void Simulator::unload() {
    {
        Held lock;
        ++state_.epoch;
        engine_.wakeAll();  // they see the new epoch and return
        std::thread timer = timer_.stop();
        if (timer.joinable()) {
            Released unlocked;
            timer.join();
        }
        // With grabs still blocked in other threads (a process exiting mid-capture) nothing is
        // torn down under them; otherwise everything goes, so an unloaded library leaves no leak.
        if (engine_.anyRunning()) {
            return;
        }
        clear();
        ledger_.freeAll();
        std::string().swap(scenarioError_);
    }
    images_.clear();
}

// ---------------------------------------------------------------------------------------------
// Control calls

int32_t Simulator::attach(const char *device) {
    std::string name;
    if (!deviceText(device, name)) {
        return -1;
    }
    Held lock;
    return engine_.attachDefault(std::move(name));
}

// With `all` set, `device` is not looked at and may be null; the engine then gets a null name
// instead of a filter.
int32_t Simulator::detach(const char *device, bool all) {
    std::string name;
    if (!all && !deviceText(device, name)) {
        return 0;
    }
    Held lock;
    return engine_.detach(all ? nullptr : &name);
}

int32_t Simulator::placeFinger(const char *device) {
    std::string name;
    if (!deviceText(device, name)) {
        return 0;
    }
    Held lock;
    return engine_.placeFinger(name);
}

int32_t Simulator::setFingerPeriod(const char *device, uint32_t periodMs) {
    std::string name;
    if (!deviceText(device, name)) {
        return 0;
    }
    Held lock;
    return engine_.setFingerPeriod(name, periodMs);
}

int32_t Simulator::scriptMessages(const char *device, const uint32_t *messages, uint32_t count) {
    std::string name;
    if (!deviceText(device, name)) {
        return -1;
    }
    Held lock;
    return engine_.scriptMessages(name, messages, count);
}

int32_t Simulator::sendMessage(const char *device, uint32_t message) {
    std::string name;
    if (!deviceText(device, name)) {
        return 0;
    }
    Held lock;
    return engine_.sendMessage(name, message);
}

void Simulator::setWaitingMessages(uint32_t periodMs) {
    Held lock;
    state_.waitingMs = periodMs;
    // Wakes blocked grabs so that they need not sleep through a wait begun under the old period;
    // setInstant does the same for its switch.
    engine_.wakeAll();
}

void Simulator::fail(bxsim_call call, uint32_t after, uint32_t times, int32_t status) {
    // A C caller can put any integer into the enum, so values outside the known calls are dropped
    // here, without an error.
    if (static_cast<int>(call) < 0 || static_cast<int>(call) >= BXSIM_CALL_KINDS) {
        return;
    }
    Held lock;
    state_.scriptFailure(call, after, times, status);
}

void Simulator::setInstant(bool on) {
    Held lock;
    state_.instant = on;
    engine_.wakeAll();
}

void Simulator::setIgnoreForeignCancel(bool on) {
    Held lock;
    state_.ignoreForeign = on;
}

// Both sides must be 1 to 4096; otherwise the call returns -1 and the old format stays. The
// resolutions are stored as given.
int32_t Simulator::setImageFormat(uint32_t width, uint32_t height, uint32_t hdpi, uint32_t vdpi) {
    if (width < 1 || width > kMaxImageSide || height < 1 || height > kMaxImageSide) {
        return -1;
    }
    Held lock;
    state_.format = ImageFormat{width, height, hdpi, vdpi};
    return 0;
}

void Simulator::stats(bxsim_stats *out) {
    if (out == nullptr) {
        return;
    }
    // Everything is read under one lock, so the numbers belong to the same moment. The fields set
    // below replace those in the copied struct with the current depth and the ledger's own counts.
    Held lock;
    *out = state_.stats;
    out->init_depth = state_.depth;
    out->lists_outstanding = ledger_.listsOutstanding();
    out->images_outstanding = ledger_.imagesOutstanding();
    out->double_frees = ledger_.doubleFrees();
    out->unknown_frees = ledger_.unknownFrees();
}

uint32_t Simulator::grabLog(bxsim_grab_record *out, uint32_t max) {
    Held lock;
    return engine_.grabLog(out, max);
}

uint32_t Simulator::cancelLog(bxsim_cancel_record *out, uint32_t max) {
    Held lock;
    return engine_.cancelLog(out, max);
}

// Shared by the wait calls: 0 when the predicate holds, -1 on timeout. The predicate runs with the
// lock held and is tested again when state_.changed is notified, so code that changes what a
// predicate reads must notify it. The deadline is a fixed moment, so wakes in between do not
// lengthen the wait.
template <class P>
int32_t Simulator::waitFor(uint32_t timeoutMs, P predicate) {
    Held lock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return waitOnUntil(state_.changed, deadline, predicate) ? 0 : -1;
}

int32_t Simulator::waitGrabWaiting(const char *device, uint32_t count, uint32_t timeoutMs) {
    std::string name;
    if (!deviceText(device, name)) {
        return -1;
    }
    return waitFor(timeoutMs,
                   [&]() BX_REQUIRES(libraryLock) { return engine_.waitPointsOf(name) >= count; });
}

// Counts from the last reset, because clear() zeroes the counter: after three enumerations and a
// reset, a count of 1 waits for the next call.
int32_t Simulator::waitEnumerations(uint32_t count, uint32_t timeoutMs) {
    return waitFor(timeoutMs,
                   [&]() BX_REQUIRES(libraryLock) { return enumerationsReturned_ >= count; });
}

int32_t Simulator::waitNoGrab(uint32_t timeoutMs) {
    return waitFor(timeoutMs,
                   [&]() BX_REQUIRES(libraryLock) { return state_.stats.grabs_running == 0; });
}

// Wants exactly `count` readers, where waitGrabWaiting and waitEnumerations accept more. With
// three attached, waiting for 2 lasts until one goes or the time is up.
int32_t Simulator::waitReaders(const char *device, uint32_t count, uint32_t timeoutMs) {
    std::string name;
    if (device != nullptr && !deviceText(device, name)) {
        return -1;
    }
    // Points into `name`, which must stay unchanged until the wait is over; null means no filter
    // by device.
    const char *filter = device != nullptr ? name.c_str() : nullptr;
    return waitFor(timeoutMs, [&]() BX_REQUIRES(libraryLock) {
        return engine_.attachedCount(filter) == count;
    });
}

int32_t Simulator::readerCount(const char *device) {
    std::string name;
    if (device != nullptr && !deviceText(device, name)) {
        return 0;
    }
    Held lock;
    return static_cast<int32_t>(engine_.attachedCount(device != nullptr ? name.c_str() : nullptr));
}

// Returns -1 with an empty text if there was no enumeration since the reset or the latest had a
// null mask. An empty mask returns 0, so the two can be told apart.
int32_t Simulator::lastMask(char *out, uint32_t size) {
    Held lock;
    if (!haveMask_) {
        if (out != nullptr && size > 0) {
            out[0] = '\0';
        }
        return -1;
    }
    return copyText(lastMask_, out, size);
}

// ---------------------------------------------------------------------------------------------
// Scenarios

int32_t Simulator::loadScenario(const char *text) {
    return loadScenarioText(text, nullptr);
}

int32_t Simulator::loadScenarioText(const char *text, const std::atomic<int> *interrupt) {
    Scenario scenario;
    std::string error;
    bool ok = false;
    if (text == nullptr) {
        error = "no scenario text";
    } else {
        const size_t length = strnlen(text, kMaxScenarioText + 1);
        if (length > kMaxScenarioText) {
            error = "scenario text longer than " + std::to_string(kMaxScenarioText) + " bytes";
        } else {
            ok = parseScenario(std::string_view(text, length), scenario, error, interrupt);
        }
    }
    if (!ok) {
        Held lock;
        scenarioError_ = error;
        return -1;
    }
    reset();
    Held lock;
    timer_.install(scenario);
    scenarioError_.clear();
    return 0;
}

int32_t Simulator::scenarioError(char *out, uint32_t size) {
    Held lock;
    return copyText(scenarioError_, out, size);
}

// Makes each later initialize fail while startFault is set, and keeps the same words for
// scenarioError. The message goes to stderr as well, for programs that never ask for it.
void Simulator::refuseStart(const std::string &fault) {
    std::fprintf(stderr, "bxsim: %s; the reader library will not initialize\n", fault.c_str());
    Held lock;
    state_.startFault = fault;
    scenarioError_ = fault;
}

void Simulator::loadFromEnvironment() {
    if (const char *verbose = std::getenv("BXSIM_VERBOSE")) {
        Held lock;
        state_.verbose = verbose[0] != '\0' && std::strcmp(verbose, "0") != 0;
    }
    const char *name = std::getenv("BXSIM_SCENARIO");
    const char *text = std::getenv("BXSIM_SCENARIO_TEXT");
    if (name != nullptr && std::strcmp(name, "none") == 0) {
        return;
    }
    std::string content;
    std::string origin = "default scenario";
    if (text != nullptr) {
        content = text;
        origin = "BXSIM_SCENARIO_TEXT";
    } else if (name != nullptr && name[0] != '\0') {
        origin = name;
        std::string fault;
        if (!readScenarioFile(name, content, fault)) {
            refuseStart(fault);
            return;
        }
    } else {
        content = kDefaultScenario;
    }
    // The handlers go (and a noted signal is raised again) only after refuseStart has said why
    // the load ended.
    LoadSignals signals;
    if (loadScenarioText(content.c_str(), &loadSignal) != 0) {
        std::string error;
        {
            Held lock;
            error = scenarioError_;
        }
        refuseStart(origin + ": " + error);
        return;
    }
    size_t readers = 0;
    {
        Held lock;
        readers = timer_.readerCount();
    }
    if (readers == 0) {
        // A host would see no reader and no event, and nothing else would tell why: `images`,
        // `finger` and the like only set what the scenario's own readers do.
        std::fprintf(stderr,
                     "bxsim: %s: the scenario names no reader, so none will be plugged (add a "
                     "`reader DEVICE` line; `images PATH` and the other settings apply to the "
                     "readers it names; BXSIM_SCENARIO=none for no reader without this "
                     "warning)\n",
                     origin.c_str());
    }
}

}  // namespace bxsim
