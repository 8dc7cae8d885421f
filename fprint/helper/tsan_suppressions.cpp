// Runs in the helper process.
// The helper's ThreadSanitizer suppressions (linked into ThreadSanitizer builds only).
#include "fprint/helper/tsan_suppressions.h"

extern "C" const char *__tsan_default_suppressions();

extern "C" const char *__tsan_default_suppressions() {
    return bxfprint::kLibfprintTsanSuppressions;
}
