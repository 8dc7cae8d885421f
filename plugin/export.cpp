// The plug-in's one export and its table: the single driver, created while the library loads
// and never destroyed (the host calls finalize before it unloads the library).
#include <new>

#include "driver/capture_upek.h"
#include "plugin/capture.h"

namespace {

// Constant-initialized, so it is null before the driver exists and never read by the library.
BxCaptureBase *pluginTable[2] = {nullptr, nullptr};

struct CreateDriverAtLoad {
    CreateDriverAtLoad() { pluginTable[0] = new (std::nothrow) bx::BxCaptureUpek(); }
} createDriverAtLoad;

}  // namespace

extern "C" __attribute__((visibility("default"))) BxCaptureBase **getCapPlugins(void) {
    return pluginTable;
}
