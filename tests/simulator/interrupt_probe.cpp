// A host that has its own way with SIGINT when it loads the simulated reader library: with
// "handler" a handler that notes it, with "sigwait" the signal blocked and taken by a thread of
// its own from sigwait (so that no thread but that one ever gets it). It loads the library named
// by its first argument with dlopen, then says whether it saw a SIGINT and what ABSInitialize
// answered, and exits 130 when it saw one.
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
    if (argc != 3 ||
        (std::strcmp(argv[2], "handler") != 0 && std::strcmp(argv[2], "sigwait") != 0)) {
        std::printf("usage: interrupt_probe LIBRARY handler|sigwait\n");
        return 2;
    }
    const bool waits = std::strcmp(argv[2], "sigwait") == 0;
    std::thread watcher;
    std::atomic<int> taken{0};
    if (waits) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        watcher = std::thread([set, &taken] {
            int signal = 0;
            while (sigwait(&set, &signal) != 0) {
            }
            taken = signal;
        });
    } else {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("dlopen: %s\n", dlerror());
        return 1;
    }
    if (waits) {
        watcher.join();  // the test sends one SIGINT
        seen = taken.load();
    }
    std::printf("host saw %s\n", seen == SIGINT ? "SIGINT" : "nothing");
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
