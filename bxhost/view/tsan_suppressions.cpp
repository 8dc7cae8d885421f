// ThreadSanitizer builds only: Debian's libcpp-httplib is not instrumented, so its own one-time
// initialisations and the buffers it hands between its calls look like races inside it (the
// send of its final chunk marker, for one). Only what the library's own calls touch is muted;
// the view's handlers, which it calls, are still checked.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char *__tsan_default_suppressions();
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so.0.11\n";
}
#endif
#endif
