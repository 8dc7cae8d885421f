// Runs in the helper process.
// The helper process that hosts libfprint for libbsapi.so: started by the library with its socket
// as descriptor 3, it serves the library's requests until told to end or left alone.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "fprint/helper/backend.h"
#include "fprint/helper/sandbox.h"
#include "fprint/helper/server.h"
#include "fprint/wire/barrier.h"
#include "fprint/wire/helper_role.h"

namespace {

constexpr int kSocket = 3;

}  // namespace

int main(int argc, char **argv) {
    // A reader's helper enters its sandbox once its reader is open (Server::serve); any other,
    // the listing helper or one started without saying, once libfprint's context is up.
    const bool reader = argc == 2 && std::strcmp(argv[1], bxfprint::kReaderHelper) == 0;
    // A library that is gone shows as a failed write, not as a signal.
    signal(SIGPIPE, SIG_IGN);
    // The socket is this process's alone: whatever it might start (libfprint, GLib) must not
    // hold it, or the library would not see it end when this process does.
    if (fcntl(kSocket, F_SETFD, FD_CLOEXEC) != 0) {
        _exit(bxfprint::kExitFailed);
    }
    // The first word, before libfprint and its readers: the library knows from it that the
    // helper runs and speaks the protocol, and gives up on one that does not within seconds.
    if (!bxfprint::Server::firstWord(kSocket)) {
        _exit(bxfprint::kExitFailed);
    }
    // The host's G_DEBUG (fatal-warnings, say) is passed on with its environment, but a warning
    // of libfprint's must not end the readers: only errors are fatal here.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
    int code = bxfprint::kExitFailed;
    bxfprint::entryBarrier([&]() -> int32_t {
        // Never deleted: the process ends with _exit, and a thread that served a request may
        // still hold it then.
        auto *backend = new bxfprint::Backend();
        bxfprint::Server server(kSocket, *backend);
        const int32_t started = backend->start();
        if (!server.hello(started) || started != bxfprint::kOk) {
            return started;
        }
        if (!reader && !bxfprint::sandbox::enter(bxfprint::sandbox::Role::kListing, "")) {
            code = bxfprint::kExitSandbox;
            return bxfprint::kFailed;
        }
        code = server.run();
        return bxfprint::kOk;
    });
    // Threads that served requests may still hold the backend: no destructors run.
    _exit(code);
}
