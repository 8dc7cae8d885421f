// Loads the reader library and the capture plug-in the way a host does, and works out where
// bxhost's own copies of both live relative to the executable.
#pragma once

#include <string>

#include "bxhost/plugin_abi.h"

namespace bxhost {

// The default paths of the reader library and the plug-in, next to this executable: the build
// tree's layout when bxhost runs from a build tree, otherwise the installed layout.
struct DefaultPaths {
    std::string readerLibrary;
    std::string plugin;
};
DefaultPaths defaultPaths();

// Why loading failed; the message is one line, ready to print after "bxhost: ".
struct LoadResult {
    CaptureDriver *driver = nullptr;  // entry 0 of the plug-in table, or null on failure
    std::string error;
};

// dlopens `readerLibrary` (RTLD_NOW | RTLD_GLOBAL, so that the plug-in's libbsapi.so dependency
// resolves to it), then `plugin` (RTLD_NOW), and takes entry 0 of its getCapPlugins table.
// Neither library is ever unloaded: the plug-in's driver lives as long as the process.
LoadResult loadPlugin(const std::string &readerLibrary, const std::string &plugin);

}  // namespace bxhost
