// `bxhost view`: binds the server, loads and initializes the plug-in, relays the session's
// events to the hub until a signal, then stops the server, the captures and the plug-in.
#include <cstdio>
#include <optional>
#include <string>

#include "bxhost/commands.h"
#include "bxhost/host.h"
#include "bxhost/loop.h"
#include "bxhost/plugin_abi.h"
#include "bxhost/view/hub.h"
#include "bxhost/view/origin.h"
#include "bxhost/view/server.h"
#include "bxhost/view/token.h"

namespace bxhost {
namespace {

// The session's events to the hub, each as it comes; a failed start is also said on stderr.
class Relay : public EventHandler {
  public:
    explicit Relay(view::Hub &hub) : hub_(hub) {}

    Clock::time_point wakeAt() override { return forever(); }
    void handle(const std::deque<Report> &events) override {
        for (const Report &event : events) {
            if (event.kind == Report::Kind::Started && event.code != kOk) {
                fail(callFailure("startCapture", event.reader, event.code));
            }
            hub_.record(event);
        }
    }
    bool done() override { return false; }

  private:
    view::Hub &hub_;
};

}  // namespace

int runView(SignalWatcher &signals, const Options &options) {
    const std::string listen = options.listen.empty() ? view::kDefaultListen : options.listen;
    const Result<view::ListenAddress> address = view::parseListen(listen);
    if (!address) {
        return failWith(address.failure());
    }
    if (!address->loopback) {
        fail("warning: listening on " + listen +
             ", not a loopback address: anyone who can reach it can watch, start and stop the "
             "readers");
    }
    // The secret of this run: only who has the printed address (or the file) gets in.
    const Result<std::string> token = view::newToken();
    if (!token) {
        return failWith(token.failure());
    }
    view::Hub hub;
    view::Server server(hub, *token);
    if (const Status bound = server.bind(*address); !bound) {
        return failWith(bound.failure());
    }
    const std::string url = view::urlOf(*address, server.port()) + "?token=" + *token;
    view::TokenFile tokenFile;
    if (!options.tokenFile.empty()) {
        if (const Status written = tokenFile.write(options.tokenFile, url); !written) {
            return failWith(written.failure());
        }
    }
    // First thing on stdout, so that a script or a test knows where to connect.
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);

    Host host(signals, options);
    SessionConfig config;
    config.startOnPlug = options.start;
    config.keepPixels = true;
    const Status opened = host.open(config);
    if (!opened) {
        hub.setFailure(opened.message());
    }
    // The page is served with the failure, if any, so that the browser tells it too.
    if (const Status started = server.start(opened ? host.driver() : Driver{}, &host.session());
        !started) {
        fail(started.message());
        if (!host.close({})) {
            tokenFile.remove();
            abandon();
        }
        return host.exitCode(kExitFailure);
    }

    Relay relay(hub);
    runEventLoop(host.session(), relay, false);  // until a signal: the view has no end of its own

    // The server first, so that no request calls the driver from here on; then the starts the
    // plug callback made before it stopped starting, so that their captures are stopped too.
    hub.close();
    if (const Status stopped = server.stop(); !stopped) {
        fail(stopped.message());
        tokenFile.remove();
        abandon();
    }
    host.session().stopStarting();
    for (const Report &event : host.session().next(Clock::now())) {
        hub.record(event);
    }
    if (!host.close(hub.capturing())) {
        tokenFile.remove();
        abandon();
    }
    return host.exitCode(opened.exitCode());
}

}  // namespace bxhost
