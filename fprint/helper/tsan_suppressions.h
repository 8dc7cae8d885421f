// Runs in the helper process and in the tests and benchmark that drive libfprint themselves.
// The ThreadSanitizer suppressions of every process that runs libfprint (the helper, and the
// tests that drive libfprint themselves): GLib, GObject, GIO, GUsb, libusb and libfprint are not
// instrumented, so the hand-offs through their own locks (thread pool, closures, transfers,
// image data) show up as races inside them. Only their calls are muted; a race with one frame
// of our code is still reported.
#pragma once

namespace bxfprint {

inline constexpr const char kLibfprintTsanSuppressions[] =
    "called_from_lib:libglib-2.0.so.0\n"
    "called_from_lib:libgobject-2.0.so.0\n"
    "called_from_lib:libgio-2.0.so.0\n"
    "called_from_lib:libfprint-2.so.2\n"
    "called_from_lib:libgusb.so.2\n"
    "called_from_lib:libusb-1.0.so.0\n";

}  // namespace bxfprint
