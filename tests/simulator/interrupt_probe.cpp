// A host that has its own way with SIGINT when it loads the simulated reader library: with
// "handler" a handler that notes it; with "sigwait" the signal blocked in every thread and taken
// by a thread of its own that already waits in sigwait while the library loads (as bxhost does);
// with "sigwait-after" the same thread, which starts its sigwait only once dlopen has returned
// (so that during the load no thread of the host's has the signal open). It loads the library
// named by its first argument with dlopen, then says whether it saw a SIGINT, whether its thread
// took it while dlopen was still under way, and what ABSInitialize answered, and exits 130 when it
// saw one.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

volatile sig_atomic_t seen = 0;

void onSignal(int signal) {
    seen = signal;
}

}  // namespace

int main(int argc, char **argv) {
    const bool waitsNow = argc == 3 && std::strcmp(argv[2], "sigwait") == 0;
    const bool waitsAfter = argc == 3 && std::strcmp(argv[2], "sigwait-after") == 0;
    if (argc != 3 || (std::strcmp(argv[2], "handler") != 0 && !waitsNow && !waitsAfter)) {
        std::printf("usage: interrupt_probe LIBRARY handler|sigwait|sigwait-after\n");
        return 2;
    }
    const bool waits = waitsNow || waitsAfter;
    std::thread watcher;
    // Owner: the watcher. Rule: set once, from sigwait; main reads it after the join.
    std::atomic<int> taken{0};
    // Owner: main. Rule: true from just before dlopen until it has returned.
    std::atomic<bool> loading{true};
    // Owner: the watcher. Rule: set once, with taken; main reads it after the join.
    std::atomic<bool> takenWhileLoading{false};
    // Owner: main. Rule: set once dlopen has returned; the sigwait-after watcher waits for it.
    std::atomic<bool> loaded{false};
    if (waits) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        watcher = std::thread([set, waitsAfter, &taken, &loading, &takenWhileLoading, &loaded] {
            if (waitsAfter) {
                loaded.wait(false);
            }
            int signal = 0;
            while (sigwait(&set, &signal) != 0) {
            }
            takenWhileLoading = loading.load();
            taken = signal;
        });
    } else {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    loading = false;
    loaded = true;
    loaded.notify_all();
    if (library == nullptr) {
        std::printf("dlopen: %s\n", dlerror());
        std::fflush(stdout);
        std::_Exit(1);  // the watcher still waits for a signal that nobody will send
    }
    if (waits) {
        watcher.join();  // the test sends one SIGINT
        seen = taken.load();
    }
    std::printf("host saw %s\n", seen == SIGINT ? "SIGINT" : "nothing");
    if (takenWhileLoading) {
        std::printf("host took it while the library loaded\n");
    }
    auto initialize = reinterpret_cast<int32_t (*)()>(dlsym(library, "ABSInitialize"));
    auto error =
        reinterpret_cast<int32_t (*)(char *, uint32_t)>(dlsym(library, "bxsim_scenario_error"));
    if (initialize == nullptr || error == nullptr) {
        std::printf("missing symbols\n");
        return 1;
    }
    std::printf("initialize %d\n", static_cast<int>(initialize()));
    char text[1024] = {};
    error(text, sizeof text);
    std::printf("error %s\n", text);
    return seen == SIGINT ? 130 : 0;
}
