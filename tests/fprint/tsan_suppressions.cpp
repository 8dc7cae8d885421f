// ThreadSanitizer suppressions for the libfprint tests, the helper's own (see there), and
// the options that hand them on to a test's instrumented child processes.
#include "fprint/tsan_suppressions.h"

#include <cstdlib>
#include <fstream>

#include "fprint/helper/tsan_suppressions.h"

extern "C" const char *__tsan_default_suppressions();

extern "C" const char *__tsan_default_suppressions() {
    return bxfprint::kLibfprintTsanSuppressions;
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
