// A host as a user of the installed packages writes it: the contract header from the install,
// the plug-in and the simulated reader library from the paths the install names.
#include <VirEredadUzez/capture.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main() {
    if (dlopen(BX_CONSUMER_READER_LIBRARY, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        std::fprintf(stderr, "consumer: %s\n", dlerror());
        return 1;
    }
    void *plugin = dlopen(BX_CONSUMER_PLUGIN, RTLD_NOW);
    if (plugin == nullptr) {
        std::fprintf(stderr, "consumer: %s\n", dlerror());
        return 1;
    }
    using GetCapPlugins = BxCaptureBase **(*)();
    auto get = reinterpret_cast<GetCapPlugins>(dlsym(plugin, "getCapPlugins"));
    BxCaptureBase **table = get != nullptr ? get() : nullptr;
    if (table == nullptr || table[0] == nullptr) {
        std::fprintf(stderr, "consumer: no driver in %s\n", BX_CONSUMER_PLUGIN);
        return 1;
    }
    // A contract constant through the header, the name through the driver's own slot.
    std::printf("%s %d\n", table[0]->getName(), static_cast<int>(CAP_ERROR_NOT_CAPTURING));
    return std::strcmp(table[0]->getName(), "Upek") == 0 ? 0 : 1;
}
