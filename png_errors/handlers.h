// libpng's error and warning handlers, shared by the simulator's decoder and bxhost's encoder:
// an error's message is kept for the caller, a warning is dropped. Header only, so that each
// library takes its own copy and nothing is exported from it.
#pragma once

#include <png.h>

#include <cstdio>

namespace bxpng {

// Where libpng's error message goes: hand its address to png_create_*_struct as the error
// pointer, with keepError and dropWarning.
struct ErrorText {
    char text[200] = {};
};

// libpng calls it once, on its first error: the message is kept in the ErrorText, and the call
// ends in png_longjmp to the caller's setjmp, as libpng requires (it never returns).
inline void keepError(png_structp png, png_const_charp message) {
    auto *error = static_cast<ErrorText *>(png_get_error_ptr(png));
    std::snprintf(error->text, sizeof error->text, "%s", message);
    png_longjmp(png, 1);
}

// libpng's warnings (a damaged ancillary chunk, say) change nothing that either side reports.
inline void dropWarning(png_structp, png_const_charp) {}

}  // namespace bxpng
