// What every bxhost command shares: loading and initializing the plug-in, its orderly end, and
// the one-line messages and output checks of the commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bxhost/cli.h"
#include "bxhost/loader.h"
#include "bxhost/session.h"

namespace bxhost {

using Clock = std::chrono::steady_clock;

// The time `seconds` from now, and a time far enough to stand for "until interrupted" (the
// loops simply wait again when it passes).
Clock::time_point after(double seconds);
Clock::time_point forever();

// "bxhost: MESSAGE" on stderr.
void fail(const std::string &message);
// Says `failure` as fail() does; returns its exit code, for a command that ends on it.
int failWith(const Failure &failure);
// "bxhost: MESSAGE" on stderr with -v only.
void note(const Options &options, const std::string &message);
// "CALL(ID) failed: NAME (CODE)".
std::string callFailure(const char *call, const std::string &id, int32_t result);

// The state of standard output after a flush. A reader that went away (EPIPE, as with
// `bxhost watch | head -1`) is not an error: the command ends quietly, as common tools do.
enum class OutputState { Ok, Closed, Failed };
OutputState flushOutput();

// The default paths, or the ones the options name.
std::string readerLibraryPath(const Options &options);
std::string pluginPath(const Options &options);

// Loading, the session, and the orderly end of it.
class Host {
  public:
    Host(SignalWatcher &signals, const Options &options) : signals_(signals), options_(options) {}
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Loads and initializes; a failure has been printed already, and carries kExitLoad or, when
    // initialize failed, kExitFailure. The session exists even then (without a driver when
    // nothing loaded), so that a command that goes on to show the failure, as the view does,
    // still hears signals.
    Status open(const SessionConfig &config);

    Session &session() { return *session_; }
    Driver &driver() { return loaded_.driver; }
    const LoadedPlugin &loaded() const { return loaded_; }

    // Stops the captures bxhost started, finalizes, and lets the writer finish. Returns false if
    // finalize failed, in which case the plug-in may still call back and bxhost must abandon().
    bool close(const std::vector<std::string> &capturing);

    // The exit code when a signal stopped bxhost, else `code`.
    int exitCode(int code);

  private:
    SignalWatcher &signals_;
    const Options &options_;
    LoadedPlugin loaded_;  // empty until open() has loaded both libraries
    std::unique_ptr<Session> session_;
    bool initialized_ = false;
};

// finalize failed: the plug-in's threads may still be calling back, so no destructor may run.
[[noreturn]] void abandon();

}  // namespace bxhost
