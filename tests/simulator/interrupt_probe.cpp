// A host with a SIGINT handler of its own when it loads the simulated reader library (as a host
// that notes Ctrl-C and ends in its own time does): loads the library named by its argument with
// dlopen, then says whether its handler saw a SIGINT and what ABSInitialize answered, and exits
// 130 when it saw one.
#include <dlfcn.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>

namespace {

volatile sig_atomic_t seen = 0;

void onSignal(int signal) {
    seen = signal;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::printf("usage: interrupt_probe LIBRARY\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("dlopen: %s\n", dlerror());
        return 1;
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
