// Prints what a fresh process sees of the simulator's load-time scenario: one attached device
// string a line, then the scenario error if there was one. Run by scenario_test with a chosen
// environment. With the argument "recover", a refused ABSInitialize is followed by a good
// scenario and a second ABSInitialize, which must then work; with "open", each device is then
// opened and grabbed from once (with the scenario's instant mode on, that returns at once).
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
    bool recover = false;
    bool open = false;
    for (int i = 1; i < argc; ++i) {
        recover |= std::strcmp(argv[i], "recover") == 0;
        open |= std::strcmp(argv[i], "open") == 0;
    }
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
    for (uint32_t i = 0; open && i < list->count; ++i) {
        uint32_t connection = 0;
        const int32_t opened = ABSOpen(absDeviceListItem(list, i), &connection);
        std::printf("open %d\n", static_cast<int>(opened));
        if (opened == 0) {
            AbsOperation operation{1, nullptr, nullptr, 0, 1};
            AbsImage *image = nullptr;
            std::printf("grab %d\n",
                        static_cast<int>(ABSGrab(connection, &operation, 3, &image, 8)));
            ABSFree(image);
            ABSClose(connection);
        }
    }
    ABSFree(list);
    printError();
    ABSTerminate();
    return 0;
}
