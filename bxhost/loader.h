// Loads the reader library and the capture plug-in the way a host does, and works out where
// bxhost's own copies of both live relative to the executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "bxhost/plugin_abi.h"
#include "bxhost/result.h"

namespace bxhost {

// The calls into the reader library or the plug-in under way, from any thread, with when each
// began: what the signal watcher looks at when a call may keep bxhost past its end (a signal,
// watch's time up). Loading counts, as do the driver's calls.
class CallsInFlight {
  public:
    // One call, from construction to destruction.
    class Scope {
      public:
        explicit Scope(std::string what);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

      private:
        uint64_t token_ = 0;
    };

    // The oldest call under way, as "stopCapture(Upek1)"; "" when none is.
    static std::string oldest();
};

// The default paths of the reader library and the plug-in, next to this executable: the build
// tree's layout when bxhost runs from a build tree, otherwise the installed layout.
struct DefaultPaths {
    std::string readerLibrary;
    std::string plugin;
};
DefaultPaths defaultPaths();

// The reader library `name` stands for: bxhost's own "simulator" or "fprint", found beside the
// default one (never through PATH or the loader's search); any other name is a path, as given.
std::string namedReaderLibrary(const std::string &name);

// The plug-in's driver, called by slot. Its class is the plug-in's own, which bxhost declares
// independently (plugin_abi.h): same layout, another type identity. Every call goes through
// here so that UBSan's dynamic-type check is waived for exactly these calls and no others.
class Driver {
  public:
    Driver() = default;
    explicit Driver(CaptureDriver *driver) : driver_(driver) {}
    explicit operator bool() const { return driver_ != nullptr; }

    int32_t initialize(PlugCallback plug);
    int32_t finalize();
    int32_t startCapture(const char *id, StatusCallback status, ImageCallback image, void *extra);
    int32_t stopCapture(const char *id);
    const char *getName();
    // optionalOperation1 to 16 (`slot`), with `value1` (and `value2` for 15 and 16) where the
    // operation takes them; -6 for a slot outside 1 to 16, which no driver has.
    int32_t optionalOperation(int slot, const char *id, int32_t value1, int32_t value2);

  private:
    CaptureDriver *driver_ = nullptr;
};

// What loading gave: entry 0 of the plug-in table and both handles.
struct LoadedPlugin {
    Driver driver;
    void *readerHandle = nullptr;
    void *pluginHandle = nullptr;
    const char *driverName = nullptr;  // the driver's getName, when it gave one
};

// The calls a reader library must export, in the order the reader interface lists them.
inline constexpr const char *kReaderCalls[] = {
    "ABSInitialize", "ABSTerminate", "ABSEnumerateDevices",
    "ABSOpen",       "ABSGrab",      "ABSCancelOperation",
    "ABSClose",      "ABSFree",
};

// The three steps of loading, each failing with kExitLoad and a message naming the file; neither
// library is ever unloaded, as the plug-in's driver lives as long as the process.
// dlopens `path` (RTLD_NOW | RTLD_GLOBAL, so that the plug-in's libbsapi.so dependency resolves
// to it) and checks that it exports every reader call.
Result<void *> openReaderLibrary(const std::string &path);
// dlopens `path` (RTLD_NOW), after the reader library.
Result<void *> openPlugin(const std::string &path);
// Entry 0 of the getCapPlugins table of the plug-in `handle` (loaded from `path`).
Result<Driver> driverOf(void *handle, const std::string &path);

// All three in order, and the driver's name.
Result<LoadedPlugin> loadPlugin(const std::string &readerLibrary, const std::string &plugin);

}  // namespace bxhost
