// What bxhost learns from the loaded libraries themselves: the reader library's own device list
// (asked directly, beside the plug-in) and each library's file and SONAME.
#pragma once

#include <string>
#include <vector>

#include "bxhost/result.h"

namespace bxhost {

// The reader library's answer to ABSEnumerateDevices("usb", the mask the plug-in uses): its
// device strings, in the library's order, or the call that failed.
using DeviceList = Result<std::vector<std::string>>;

// Calls ABSInitialize, ABSEnumerateDevices, ABSFree and ABSTerminate of the library behind
// `readerHandle`. Call it while the plug-in is initialized: the library is already started,
// so bxhost's ABSInitialize only nests (both libraries of this project count initializations,
// and ABSTerminate undoes one) and the plug-in's session is not disturbed.
DeviceList askReaderLibrary(void *readerHandle);

// A loaded library's file as the dynamic loader found it, symlinks resolved, and its SONAME.
struct LibraryFile {
    std::string path;
    std::string soname;  // "" when it has none
};
LibraryFile describeLibrary(void *handle);

// What the reader library says of its helper processes' sandbox (the libfprint one exports
// bxfprintSandboxLayers: "sandboxed: seccomp, Landlock ABI 6, limits"), "" when it says nothing.
std::string helperSandbox(void *readerHandle);

}  // namespace bxhost
