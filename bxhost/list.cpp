// bxhost list: the readers of the plug-in's first enumeration, and with --long the reader
// library's own device list beside them.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bxhost/commands.h"
#include "bxhost/device_info.h"
#include "bxhost/events.h"
#include "bxhost/host.h"
#include "bxhost/loop.h"

namespace bxhost {
namespace {

// Reader ids are gathered from the session's events and then printed as plain lines, a long
// listing or one JSON object. runList opens the host and applies plugged and unplugged events to a
// vector until a quiet period, the deadline or a signal ends the wait. For the long form it then
// queries the reader library, and it closes the host before it prints. An interrupted run ends
// with the signal's exit code and prints no list.
nlohmann::ordered_json jsonList(const std::vector<std::string> &items, const char *key) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string &item : items) {
        list.push_back({{key, item}});
    }
    return list;
}

void printLong(const std::vector<std::string> &readers, const std::string &library,
               const DeviceList &devices) {
    std::printf("Readers, as the plug-in reported them:\n");
    for (const std::string &id : readers) {
        std::printf("  %s\n", id.c_str());
    }
    if (readers.empty()) {
        std::printf("  (none)\n");
    }
    std::printf("Devices, as the reader library %s lists them:\n", library.c_str());
    if (!devices) {
        std::printf("  (not known: %s)\n", devices.message().c_str());
        return;
    }
    for (const std::string &device : *devices) {
        std::printf("  %s\n", device.c_str());
    }
    if (devices->empty()) {
        std::printf("  (none)\n");
    }
}

// The first enumeration pass: the readers it reports, in order, until 0.25 s after the last
// event 21 (a pass is reported back to back) or, when none comes, until --wait.
class FirstPass : public EventHandler {
  public:
    explicit FirstPass(Clock::time_point deadline) : deadline_(deadline) {}

    Clock::time_point wakeAt() override {
        until_ = quietFrom_ ? std::min(*quietFrom_, deadline_) : deadline_;
        return until_;
    }
    void handle(const std::deque<Report> &events) override {
        for (const Report &event : events) {
            if (event.kind != Report::Kind::Plug) {
                continue;
            }
            if (event.code == kPlugged) {
                readers_.push_back(event.reader);
                quietFrom_ = after(kQuietSeconds);
            } else if (event.code == kUnplugged) {
                std::erase(readers_, event.reader);
            }
        }
    }
    bool done() override { return Clock::now() >= until_; }

    const std::vector<std::string> &readers() const { return readers_; }

  private:
    const Clock::time_point deadline_;
    std::optional<Clock::time_point> quietFrom_;  // the pass is over then
    Clock::time_point until_;                     // what wakeAt() last gave
    std::vector<std::string> readers_;
};

}  // namespace

int runList(SignalWatcher &signals, const Options &options) {
    Host host(signals, options);
    if (const Status opened = host.open({}); !opened) {
        return opened.exitCode();
    }
    const double wait = options.wait >= 0 ? options.wait : kListWaitSeconds;
    const Clock::time_point deadline = after(wait);
    FirstPass pass(deadline);
    runEventLoop(host.session(), pass, false);
    const std::vector<std::string> &readers = pass.readers();
    // Asked while the plug-in still runs, so that the library is started already and this only
    // nests (see askReaderLibrary); the two lists are shown apart: the interface does not say
    // which id stands for which device.
    DeviceList devices = std::vector<std::string>{};
    if (options.longList && host.session().interruption() == 0) {
        devices = askReaderLibrary(host.loaded().readerHandle);
    }
    // The wait holds whatever the reader library does: a finalize that waits on an enumeration
    // that never ends (a helper that does not answer) ends list as a failure, never as an empty
    // list.
    if (host.session().interruption() == 0) {
        signals.leaveBy(std::max(Clock::now(), deadline) + kEndingCallBound, kExitFailure,
                        std::to_string(kEndingCallBound.count()) + " ms after the wait was up");
    }
    if (!host.close({})) {
        abandon();
    }
    if (host.session().interruption() != 0) {
        return host.exitCode(kExitOk);
    }
    const std::string library = describeLibrary(host.loaded().readerHandle).path;
    if (options.json) {
        nlohmann::ordered_json json;
        json["readers"] = jsonList(readers, "id");
        if (options.longList) {
            json["readerLibrary"] = library;
            json["devices"] = jsonList(devices ? *devices : std::vector<std::string>{}, "device");
            if (!devices) {
                json["devicesError"] = devices.message();
            }
        }
        std::printf("%s\n", dumpJson(json).c_str());
    } else if (options.longList) {
        printLong(readers, library, devices);
    } else {
        for (const std::string &id : readers) {
            std::printf("%s\n", id.c_str());
        }
    }
    if (readers.empty() && !options.json && !options.longList && isatty(STDOUT_FILENO) &&
        options.verbosity != Verbosity::Quiet) {
        std::fprintf(stderr, "bxhost: no reader attached\n");
    }
    return host.exitCode(flushOutput() == OutputState::Failed ? kExitFailure : kExitOk);
}

}  // namespace bxhost
