// Runs in the helper process.
// Marks for ThreadSanitizer where work passes between threads through GLib's main contexts.
#pragma once

// GLib's main context hands requests from the calling threads to whoever dispatches it, under
// locks ThreadSanitizer cannot see (GLib is not instrumented); these mark that hand-off for it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BXFPRINT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define BXFPRINT_TSAN 1
#endif
#if defined(BXFPRINT_TSAN)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#define BXFPRINT_HANDOFF_RELEASE(p) __tsan_release(p)
#define BXFPRINT_HANDOFF_ACQUIRE(p) __tsan_acquire(p)
#else
#define BXFPRINT_HANDOFF_RELEASE(p) static_cast<void>(p)
#define BXFPRINT_HANDOFF_ACQUIRE(p) static_cast<void>(p)
#endif
