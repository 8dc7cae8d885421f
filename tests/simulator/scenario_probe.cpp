// Prints what a fresh process sees of the simulator's load-time scenario: one attached device
// string a line, then the scenario error if there was one. Run by scenario_test with a chosen
// environment.
#include <cstdio>

#include "reader/bsapi.h"
#include "simulator/bxsim.h"

int main() {
    if (ABSInitialize() != 0) {
        std::printf("initialize failed\n");
        return 1;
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
    char error[512];
    if (bxsim_scenario_error(error, sizeof error) > 0) {
        std::printf("error %s\n", error);
    }
    ABSTerminate();
    return 0;
}
