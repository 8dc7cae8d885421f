// ThreadSanitizer suppressions for the libfprint tests: GLib, GObject, GUsb and libfprint are not
// instrumented, so the hand-offs through their own locks (thread pool, closures, image data)
// are invisible to it and show up as races inside those libraries. Only their calls are muted;
// a race with one frame of our code is still reported.
#include "fprint/tsan_suppressions.h"

#include <cstdlib>
#include <fstream>

extern "C" const char *__tsan_default_suppressions();

extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libfprint-2.so.2\n"
           "called_from_lib:libgusb.so.2\n";
}

namespace bxtest {

std::string childTsanOptions(const std::string &folder) {
#if defined(__SANITIZE_THREAD__)
    constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
    constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
    constexpr bool kThreadSanitizer = false;
#endif
    if (!kThreadSanitizer) {
        return "";
    }
    const std::string suppressions = folder + "/tsan.supp";
    std::ofstream(suppressions) << __tsan_default_suppressions();
    const char *inherited = std::getenv("TSAN_OPTIONS");
    return std::string(inherited != nullptr ? inherited : "") + " suppressions=" + suppressions;
}

}  // namespace bxtest
