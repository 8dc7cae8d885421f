// ThreadSanitizer suppressions of the helper: GLib, GObject, GUsb and libfprint are not
// instrumented, so the hand-offs through their own locks show up as races inside them. Only
// their calls are muted; a race with one frame of our code is still reported.
extern "C" const char *__tsan_default_suppressions();

extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libfprint-2.so.2\n"
           "called_from_lib:libgusb.so.2\n";
}
