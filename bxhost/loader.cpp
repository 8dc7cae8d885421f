// Library loading for bxhost: default locations from /proc/self/exe and the host's dlopen order.
#include "bxhost/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bxhost {
namespace {

// Owner: CallsInFlight. Rule: `calls` and `nextToken` are touched with `callsMutex` held only;
// a token is given once, in the order the calls began, so the map's first entry is the oldest.
std::mutex callsMutex;
// Keyed by token rather than by text, so two threads making the same call have separate entries.
std::map<uint64_t, std::string> calls;
uint64_t nextToken = 1;

// Takes the folder from the running executable, so neither the current directory nor the way
// bxhost was started matters. Falls back to "." when the link cannot be read.
std::string executableDirectory() {
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return ".";
    }
    // readlink adds no terminating null, so the length it returned bounds the string.
    std::string path(buffer.data(), static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// access follows symbolic links, so a link whose target is gone counts as missing.
bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string lastDlError() {
    // dlerror clears the message as it returns it, so it is called once and the result kept; a
    // second call would give null.
    const char *message = dlerror();
    return message != nullptr ? message : "unknown dynamic loader error";
}

// A build tree has its CMakeCache.txt one level above bin/; an installed bxhost never does.
bool inBuildTree() {
    return exists(executableDirectory() + "/../CMakeCache.txt");
}

// Why bxhost's own reader library `name` is not at `path`, and how to get one.
Failure ownLibraryMissing(const std::string &name, const std::string &path) {
    const std::string needs = name == "fprint"
                                  ? "; it needs libfprint-2-dev, libgusb-dev, libglib2.0-dev and "
                                    "pkg-config (apt-get install them; configuring with "
                                    "-DBX_BUILD_FPRINT=ON names what is missing)"
                                  : "";
    if (inBuildTree()) {
        // The parent of the executable's folder is the build tree: "/src/build/bin" gives
        // "/src/build".
        const std::string tree = std::filesystem::path(executableDirectory()).parent_path();
        return Failure{"bxhost's " + name + " reader library was not built (there is no " + path +
                           "): build it with cmake --build " + tree + needs,
                       kExitLoad};
    }
    return Failure{"bxhost's " + name + " reader library is not installed beside this bxhost " +
                       "(there is no " + path + "): install it from this bxhost's build, or " +
                       "give --reader-library the path of one (another bxhost, as the " +
                       "packages' /usr/bin/bxhost, finds its own)" + needs,
                   kExitLoad};
}

}  // namespace

DefaultPaths defaultPaths() {
    const std::string bin = executableDirectory();
    // /proc/self/exe is already resolved, so "bin/.." can be folded without looking at the disk.
    auto under = [&bin](const std::string &relative) {
        // "/opt/x/bin" with "../lib/libVirEredadUzez.so" becomes "/opt/x/lib/libVirEredadUzez.so".
        // openReaderLibrary compares paths as text, so this folded form is the one a path has to
        // match there.
        return std::filesystem::path(bin + "/" + relative).lexically_normal().string();
    };
    if (inBuildTree()) {
        return {under("../lib/simulator/libbsapi.so"), under("../lib/libVirEredadUzez.so")};
    }
    // Joined to the executable's folder by under(), so the value is used as a path relative to
    // bin.
    const std::string lib = BXHOST_INSTALL_BIN_TO_PKGLIB;
    return {under(lib + "/simulator/libbsapi.so"), under(lib + "/libVirEredadUzez.so")};
}

std::string namedReaderLibrary(const std::string &name) {
    if (name != "simulator" && name != "fprint") {
        return name;
    }
    // The default is FOLDER/simulator/libbsapi.so, in the build tree and installed alike.
    const std::filesystem::path simulator(defaultPaths().readerLibrary);
    // Two parent steps drop "simulator/libbsapi.so"; for "fprint",
    // "/opt/x/lib/simulator/libbsapi.so" becomes "/opt/x/lib/fprint/libbsapi.so".
    return (simulator.parent_path().parent_path() / name / "libbsapi.so").string();
}

// The plug-in's entry returns its own class type, which bxhost knows only by its layout, so
// clang's exact function-type check cannot hold for this one call (gcc has no such check).
#if defined(__clang__)
#define BXHOST_ENTRY_CALL __attribute__((no_sanitize("function")))
#else
#define BXHOST_ENTRY_CALL
#endif

Result<void *> openReaderLibrary(const std::string &path) {
    void *reader = nullptr;
    {
        // The inner block ends the entry as soon as dlopen returns, so the checks below do not
        // count as a call in flight.
        CallsInFlight::Scope call("loading " + path);
        reader = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    if (reader == nullptr) {
        for (const char *own : {"simulator", "fprint"}) {
            // Only an absent file gets the advice on building or installing. One that exists but
            // fails to load, say for a missing dependency, keeps the dynamic loader's own message.
            if (path == namedReaderLibrary(own) && !exists(path)) {
                return ownLibraryMissing(own, path);
            }
        }
        return Failure{"cannot load reader library: " + lastDlError(), kExitLoad};
    }
    // A library without the reader calls would only be noticed as the plug-in's undefined
    // symbol, blaming the wrong file: name the library and what it lacks.
    std::string missing;
    // Goes through the whole list before failing, so one message names everything absent, as
    // "ABSGrab, ABSFree".
    for (const char *call : kReaderCalls) {
        if (dlsym(reader, call) == nullptr) {
            missing += (missing.empty() ? "" : ", ") + std::string(call);
        }
    }
    if (!missing.empty()) {
        return Failure{path + ": not a reader library: it lacks " + missing, kExitLoad};
    }
    return reader;
}

Result<void *> openPlugin(const std::string &path) {
    void *handle = nullptr;
    {
        CallsInFlight::Scope call("loading " + path);
        // Without RTLD_GLOBAL the plug-in's symbols are not offered to libraries loaded later.
        // RTLD_NOW makes an unresolved function fail here instead of at its first call.
        handle = dlopen(path.c_str(), RTLD_NOW);
    }
    if (handle == nullptr) {
        return Failure{"cannot load plug-in: " + lastDlError(), kExitLoad};
    }
    return handle;
}

BXHOST_ENTRY_CALL Result<Driver> driverOf(void *handle, const std::string &path) {
    // Clears an error left by earlier loader calls, so the message below can only come from this
    // dlsym.
    dlerror();
    void *symbol = dlsym(handle, kGetCapPluginsSymbol);
    if (symbol == nullptr) {
        return Failure{path + ": not a capture plug-in: " + lastDlError(), kExitLoad};
    }
    auto getCapPlugins = reinterpret_cast<GetCapPlugins>(symbol);
    CaptureDriver **table = getCapPlugins();
    // The order matters: the table pointer is tested before its first entry is read. Later entries
    // are not looked at.
    if (table == nullptr || table[0] == nullptr) {
        return Failure{path + ": getCapPlugins returned an empty plug-in table", kExitLoad};
    }
    return Driver(table[0]);
}

// Stops at the first failure and passes it on unchanged. The reader library has to come first,
// because the plug-in's own dependency on it is resolved while the plug-in loads.
Result<LoadedPlugin> loadPlugin(const std::string &readerLibrary, const std::string &plugin) {
    const Result<void *> reader = openReaderLibrary(readerLibrary);
    if (!reader) {
        return reader.failure();
    }
    const Result<void *> handle = openPlugin(plugin);
    if (!handle) {
        return handle.failure();
    }
    Result<Driver> driver = driverOf(*handle, plugin);
    if (!driver) {
        return driver.failure();
    }
    LoadedPlugin loaded;
    loaded.driver = *driver;
    loaded.readerHandle = *reader;
    loaded.pluginHandle = *handle;
    // Asked before initialize has been called. The pointer is stored as returned, without a copy,
    // and may be null.
    loaded.driverName = loaded.driver.getName();
    return loaded;
}

// The attribute covers only the function it is written on, so a new Driver method that calls
// through driver_ needs it as well.
#define BXHOST_PLUGIN_CALL __attribute__((no_sanitize("vptr")))

namespace {

// Gives "stopCapture(Upek1)". A null id is spelled out because appending a null pointer to a
// std::string is undefined.
std::string withId(const char *call, const char *id) {
    return std::string(call) + "(" + (id != nullptr ? id : "null") + ")";
}

}  // namespace

// Token and entry are made under one lock, so no other thread can see a later call listed before
// an earlier one.
CallsInFlight::Scope::Scope(std::string what) {
    std::lock_guard<std::mutex> lock(callsMutex);
    token_ = nextToken++;
    calls.emplace(token_, std::move(what));
}

// Erases by token, so overlapping calls may end in any order: if 1 and 2 are under way and 1 ends,
// 2 becomes the oldest.
CallsInFlight::Scope::~Scope() {
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.erase(token_);
}

// Returns a copy made under the lock, as the entry may be erased the moment the lock is released.
std::string CallsInFlight::oldest() {
    std::lock_guard<std::mutex> lock(callsMutex);
    return calls.empty() ? std::string() : calls.begin()->second;
}

// Like the other calls here it uses driver_ unchecked, so a default-constructed Driver must be
// tested with its bool operator first. The Scope outlives the return expression, keeping the call
// listed until the plug-in has returned.
BXHOST_PLUGIN_CALL int32_t Driver::initialize(PlugCallback plug) {
    CallsInFlight::Scope call("initialize");
    return driver_->initialize(plug);
}

BXHOST_PLUGIN_CALL int32_t Driver::finalize() {
    CallsInFlight::Scope call("finalize");
    return driver_->finalize();
}

BXHOST_PLUGIN_CALL int32_t Driver::startCapture(const char *id, StatusCallback status,
                                                ImageCallback image, void *extra) {
    // The id goes into the text, so calls on different readers can be told apart in what oldest()
    // returns.
    CallsInFlight::Scope call(withId("startCapture", id));
    return driver_->startCapture(id, status, image, extra);
}

BXHOST_PLUGIN_CALL int32_t Driver::stopCapture(const char *id) {
    CallsInFlight::Scope call(withId("stopCapture", id));
    return driver_->stopCapture(id);
}

BXHOST_PLUGIN_CALL const char *Driver::getName() {
    return driver_->getName();
}

// Each slot is a method of its own in the driver's class, hence the switch instead of an index.
// value2 reaches only slots 15 and 16, and slot 2 takes neither value.
BXHOST_PLUGIN_CALL int32_t Driver::optionalOperation(int slot, const char *id, int32_t value1,
                                                     int32_t value2) {
    switch (slot) {
        case 1:
            return driver_->optionalOperation1(id, value1);
        case 2:
            return driver_->optionalOperation2(id);
        case 3:
            return driver_->optionalOperation3(id, value1);
        case 4:
            return driver_->optionalOperation4(id, value1);
        case 5:
            return driver_->optionalOperation5(id, value1);
        case 6:
            return driver_->optionalOperation6(id, value1);
        case 7:
            return driver_->optionalOperation7(id, value1);
        case 8:
            return driver_->optionalOperation8(id, value1);
        case 9:
            return driver_->optionalOperation9(id, value1);
        case 10:
            return driver_->optionalOperation10(id, value1);
        case 11:
            return driver_->optionalOperation11(id, value1);
        case 12:
            return driver_->optionalOperation12(id, value1);
        case 13:
            return driver_->optionalOperation13(id, value1);
        case 14:
            return driver_->optionalOperation14(id, value1);
        case 15:
            return driver_->optionalOperation15(id, value1, value2);
        case 16:
            return driver_->optionalOperation16(id, value1, value2);
        // A slot such as 0 or 17 is answered here without calling the driver.
        default:
            return kNotSupported;
    }
}

}  // namespace bxhost
