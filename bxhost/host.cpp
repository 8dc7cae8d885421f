// The load/initialize/finalize sequence every command shares, and its messages.
#include "bxhost/host.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bxhost/device_info.h"
#include "bxhost/plugin_abi.h"

namespace bxhost {

// A Host takes the plug-in through one run: open loads the libraries, builds the session and
// initializes the driver; close stops the captures, finalizes and ends the writer; the destructor
// detaches the signals and drops the session. The initialized_ flag ties these together, so close
// calls the driver only after an initialize that succeeded. When close returns false, the caller
// must go on to abandon() instead of letting the Host be destroyed. The free functions compute
// deadlines, write messages to stderr and remember whether stdout still works.
Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Clock::time_point forever() {
    return after(24 * 3600.0);
}

void fail(const std::string &message) {
    std::fprintf(stderr, "bxhost: %s\n", message.c_str());
}

int failWith(const Failure &failure) {
    fail(failure.message);
    return failure.exitCode;
}

void note(const Options &options, const std::string &message) {
    if (options.verbosity == Verbosity::Verbose) {
        std::fprintf(stderr, "bxhost: %s\n", message.c_str());
    }
}

std::string callFailure(const char *call, const std::string &id, int32_t result) {
    std::string text = call;
    // Calls that concern no single reader pass an empty id and get no parentheses: "finalize
    // failed: ..." against "stopCapture(Upek1) failed: ...".
    if (!id.empty()) {
        text += "(" + id + ")";
    }
    return text + " failed: " + resultName(result) + " (" + std::to_string(result) + ")";
}

OutputState flushOutput() {
    // Once a write failed, stdout's error flag stays set: later flushes report the same state.
    // Only the main thread writes to stdout's stream, and only it reads or sets this.
    static OutputState state = OutputState::Ok;
    if (state != OutputState::Ok) {
        return state;
    }
    // ferror also catches a write that failed earlier, when printf emptied a full buffer; the
    // flush itself may then have nothing left to write and succeed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno;
        if (error == EPIPE) {
            state = OutputState::Closed;
        } else {
            state = OutputState::Failed;
            fail(std::string("cannot write output: ") + std::strerror(error));
        }
    }
    return state;
}

std::string readerLibraryPath(const Options &options) {
    return options.readerLibrary.empty() ? defaultPaths().readerLibrary
                                         : namedReaderLibrary(options.readerLibrary);
}

std::string pluginPath(const Options &options) {
    return options.plugin.empty() ? defaultPaths().plugin : options.plugin;
}

Host::~Host() {
    // Detached first, so that the watcher does not keep a pointer to a session that is being
    // destroyed.
    signals_.attach(nullptr);
    session_.reset();
}

Status Host::open(const SessionConfig &config) {
    Result<LoadedPlugin> loaded = loadPlugin(readerLibraryPath(options_), pluginPath(options_));
    if (!loaded) {
        fail(loaded.message());
        session_ = std::make_unique<Session>(Driver{}, config);
        signals_.attach(session_.get());
        return loaded.failure();
    }
    loaded_ = *loaded;
    if (options_.verbosity == Verbosity::Verbose) {
        LibraryFile reader = describeLibrary(loaded_.readerHandle);
        LibraryFile plugin = describeLibrary(loaded_.pluginHandle);
        note(options_, "reader library " + reader.path + " (SONAME " +
                           (reader.soname.empty() ? "none" : reader.soname) + ")");
        note(options_, "plug-in " + plugin.path + ", driver " +
                           (loaded_.driverName != nullptr ? loaded_.driverName : "(no name)"));
    }
    session_ = std::make_unique<Session>(loaded_.driver, config);
    signals_.attach(session_.get());
    const int32_t result = session_->initialize();
    note(options_,
         std::string("initialize: ") + resultName(result) + " (" + std::to_string(result) + ")");
    if (result < 0) {
        Failure failed{callFailure("initialize", "", result), kExitFailure};
        fail(failed.message);
        return failed;
    }
    initialized_ = true;
    return {};
}

bool Host::close(const std::vector<std::string> &capturing) {
    // Covers a failed open() and a repeated call: the flag is cleared before finalize, so finalize
    // runs at most once per successful open().
    if (!initialized_) {
        return true;
    }
    session_->stopStarting();
    // A capture thread waiting for the writer would hold up its own stop.
    session_->release();
    for (const std::string &id : capturing) {
        int32_t result = loaded_.driver.stopCapture(id.c_str());
        note(options_, "stopCapture(" + id + "): " + resultName(result) + " (" +
                           std::to_string(result) + ")");
        // -4 and -12: the reader was unplugged and its capture ended with it.
        if (result < 0 && result != kSensorNotFound && result != kNotCapturing) {
            // A failed stop is reported but neither ends the loop nor changes the return value, so
            // the remaining readers are still stopped and finalize still runs.
            fail(callFailure("stopCapture", id, result));
        }
    }
    initialized_ = false;
    const int32_t result = loaded_.driver.finalize();
    note(options_,
         std::string("finalize: ") + resultName(result) + " (" + std::to_string(result) + ")");
    if (result < 0) {
        fail(callFailure("finalize", "", result));
        return false;
    }
    // The writer is closed only after finalize succeeded, since until then a callback may still
    // deliver an image.
    session_->closeWriter();
    return true;
}

int Host::exitCode(int code) {
    int signal = session_ != nullptr ? session_->interruption() : 0;
    // A signal takes precedence over the command's own result: Ctrl-C is signal 2 and gives 130,
    // even if `code` reports a failure.
    return signal != 0 ? kExitSignalBase + signal : code;
}

void abandon() {
    // _exit does not flush stdio buffers, so output already printed would be lost without this
    // line.
    std::fflush(stdout);
    _exit(kExitFailure);
}

}  // namespace bxhost
