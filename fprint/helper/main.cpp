// The helper process that hosts libfprint for libbsapi.so: started by the library with its socket
// as descriptor 3, it serves the library's requests until told to end or left alone.
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include "fprint/barrier.h"
#include "fprint/helper/backend.h"
#include "fprint/helper/server.h"

namespace {

constexpr int kSocket = 3;

}  // namespace

int main() {
    // A library that is gone shows as a failed write, not as a signal.
    signal(SIGPIPE, SIG_IGN);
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
        code = server.run();
        return bxfprint::kOk;
    });
    // Threads that served requests may still hold the backend: no destructors run.
    _exit(code);
}
