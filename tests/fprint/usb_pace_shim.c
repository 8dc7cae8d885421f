/* Test-only preload for the hot-plug tests: makes each USB transfer that a process reaps from an
 * emulated reader take a few milliseconds, as it takes on a bus.
 *
 * Why: umockdev's ioctl replay completes every URB the moment it is submitted, so the reader that
 * captures throughout a hot-plug test gives its recorded image back to back, some 150 times a
 * second, and its helper then spends a whole CPU in libfprint's image processing (and the
 * testbed's process most of another) for the test's every second. A real reader delivers a few
 * images a second at most. Paced, the replay still captures without pause (some 25 images a
 * second in a plain build), which is all the tests ask of it, and leaves the CPUs to the rest of
 * the suite.
 *
 * How: in front of umockdev's preload, ioctl() passes every call on and, when it was a reap of
 * a completed URB (USBDEVFS_REAPURB, USBDEVFS_REAPURBNDELAY) that succeeded, sleeps 3 ms times
 * the build's BX_TEST_SLOWDOWN before returning (a sanitized helper spends that much more on
 * each image). A reap that found nothing returns at once, so libusb's polling of an idle reader
 * is not slowed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

enum { kReapPaceMs = 3, kMostSlowdown = 100 };

/* Read at each reap (a moment beside the pause itself): nothing is kept between threads. */
static long pace_ns(void) {
    const char *text = getenv("BX_TEST_SLOWDOWN");
    long slowdown = text != NULL ? strtol(text, NULL, 10) : 1;
    if (slowdown < 1 || slowdown > kMostSlowdown)
        slowdown = 1;
    return slowdown * kReapPaceMs * 1000L * 1000L;
}

typedef int (*ioctl_fn)(int, unsigned long, ...);

static ioctl_fn next_ioctl(void) {
    static ioctl_fn next;
    if (next == NULL) {
        void *symbol = dlsym(RTLD_NEXT, "ioctl");
        memcpy(&next, &symbol, sizeof next); /* ISO C has no cast from object to function */
    }
    return next;
}

/* Exported in spite of the build's hidden default: this is the one symbol the shim adds. Every
 * ioctl that takes an argument takes one pointer-sized word, which is what is passed on. */
__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    ioctl_fn next = next_ioctl();
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    int result = next(fd, request, argument);
    if (result == 0 && (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY)) {
        int saved = errno;
        long ns = pace_ns();
        struct timespec pace = {ns / 1000000000L, ns % 1000000000L};
        while (nanosleep(&pace, &pace) != 0 && errno == EINTR) {
        }
        errno = saved;
    }
    return result;
}
