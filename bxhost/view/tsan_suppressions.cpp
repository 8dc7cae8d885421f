// ThreadSanitizer builds only: Debian's libmicrohttpd is not instrumented, so the buffers it
// hands between its own threads can look like races inside it. Only what the library's own
// calls touch is muted; the view's handlers, which it calls, are still checked.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char *__tsan_default_suppressions();
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libmicrohttpd.so.12\n";
}
#endif
#endif
