// `bxhost view`: binds the server, loads and initializes the plug-in, relays the session's
// events to the hub until a signal, then stops the server, the captures and the plug-in.
#include "bxhost/view/command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "bxhost/loader.h"
#include "bxhost/plugin_abi.h"
#include "bxhost/view/hub.h"
#include "bxhost/view/origin.h"
#include "bxhost/view/server.h"

namespace bxhost {
namespace {

void fail(const std::string &message) {
    std::fprintf(stderr, "bxhost: %s\n", message.c_str());
}

std::string callFailure(const char *call, const std::string &id, int32_t result) {
    return std::string(call) + (id.empty() ? "" : "(" + id + ")") +
           " failed: " + resultName(result) + " (" + std::to_string(result) + ")";
}

// Far enough for "until interrupted": the loop simply waits again.
std::chrono::steady_clock::time_point aDayFromNow() {
    return std::chrono::steady_clock::now() + std::chrono::hours(24);
}

}  // namespace

int runView(SignalWatcher &signals, const Options &options) {
    std::string error;
    const std::string listen = options.listen.empty() ? view::kDefaultListen : options.listen;
    std::optional<view::ListenAddress> address = view::parseListen(listen, error);
    if (!address) {
        fail(error);
        return kExitUsage;
    }
    if (!address->loopback) {
        fail("warning: listening on " + listen +
             ", not a loopback address: anyone who can reach it can watch, start and stop the "
             "readers");
    }
    view::Hub hub;
    view::Server server(hub);
    if (error = server.bind(*address); !error.empty()) {
        fail(error);
        return kExitFailure;
    }
    // First thing on stdout, so that a script or a test knows where to connect.
    std::printf("%s\n", view::urlOf(*address, server.port()).c_str());
    std::fflush(stdout);

    DefaultPaths defaults = defaultPaths();
    LoadResult loaded =
        loadPlugin(options.readerLibrary.empty() ? defaults.readerLibrary : options.readerLibrary,
                   options.plugin.empty() ? defaults.plugin : options.plugin);
    SessionConfig config;
    config.startOnPlug = options.start;
    config.keepPixels = true;
    // Made even when nothing loaded: it is what the signal watcher wakes.
    Session session(loaded.driver, config);
    signals.attach(&session);
    bool initialized = false;
    if (!loaded.driver) {
        fail(loaded.error);
        hub.setFailure(loaded.error);
    } else if (int32_t result = session.initialize(); result < 0) {
        const std::string message = callFailure("initialize", "", result);
        fail(message);
        hub.setFailure(message);
    } else {
        initialized = true;
    }
    // The page is served with the failure, if any, so that the browser tells it too.
    server.start(initialized ? loaded.driver : Driver{}, &session);

    while (session.interruption() == 0) {
        for (const Report &event : session.next(aDayFromNow())) {
            if (event.kind == Report::Kind::Started && event.code != kOk) {
                fail(callFailure("startCapture", event.reader, event.code));
            }
            hub.record(event);
        }
    }

    // The server first, so that no request calls the driver from here on.
    hub.close();
    server.stop();
    int code = kExitOk;
    if (initialized) {
        session.stopStarting();
        for (const Report &event : session.next(std::chrono::steady_clock::now())) {
            hub.record(event);
        }
        Driver driver = loaded.driver;
        for (const std::string &id : hub.capturing()) {
            int32_t result = driver.stopCapture(id.c_str());
            if (result < 0 && result != kSensorNotFound && result != kNotCapturing) {
                fail(callFailure("stopCapture", id, result));
            }
        }
        if (int32_t result = driver.finalize(); result < 0) {
            fail(callFailure("finalize", "", result));
            // The plug-in's threads may still call back: no destructor may run.
            std::fflush(stdout);
            _exit(kExitFailure);
        }
    }
    signals.attach(nullptr);
    const int signal = session.interruption();
    return signal != 0 ? kExitSignalBase + signal : code;
}

}  // namespace bxhost
