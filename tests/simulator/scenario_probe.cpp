// Prints what a fresh process sees of the simulator's load-time scenario: one attached device
// string a line, then the scenario error if there was one. Run by scenario_test with a chosen
// environment. With the argument "recover", a refused ABSInitialize is followed by a good
// scenario and a second ABSInitialize, which must then work.
#include <cstdio>
#include <cstring>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"

namespace {

void printError() {
    char error[512];
    if (bxsim_scenario_error(error, sizeof error) > 0) {
        std::printf("error %s\n", error);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool recover = argc > 1 && std::strcmp(argv[1], "recover") == 0;
    std::fflush(stderr);
    if (ABSInitialize() != 0) {
        std::printf("initialize failed\n");
        printError();
        if (!recover) {
            return 1;
        }
        if (bxsim_load_scenario("reader usb:recovered") != 0 || ABSInitialize() != 0) {
            std::printf("still failing\n");
            return 1;
        }
    }
    AbsDeviceList *list = nullptr;
    if (ABSEnumerateDevices("usb", &list) != 0) {
        std::printf("enumerate failed\n");
        return 1;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        std::printf("device %.515s\n", absDeviceListItem(list, i));
    }
    ABSFree(list);
    printError();
    ABSTerminate();
    return 0;
}
