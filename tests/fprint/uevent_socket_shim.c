/* Test-only preload for the hot-plug tests: gives the uevent socket of each process under one
 * umockdev testbed a descriptor number that no other process there uses.
 *
 * Why the emulation needs it: umockdev 0.17's preload stands in for a uevent netlink socket with
 * a Unix socket bound at `$UMOCKDEV_DIR/event<fd>` (unlinking that path first), and the testbed
 * sends each uevent to every `event<N>` in its folder. Processes started alike (the library's
 * helpers) open libudev's socket as the same descriptor number, so the last one to bind takes
 * the path from the others, which never hear a uevent again. A kernel delivers each uevent to
 * every listener; this puts the emulation back in line with that.
 *
 * How: in front of umockdev's preload (its own calls into libc go through a dlopen'd libc and
 * pass by anything behind it), socket(AF_NETLINK, *, NETLINK_KOBJECT_UEVENT) takes a number from
 * a counter file in the testbed (under an exclusive lock), fills every free descriptor below
 * that number with a placeholder, lets umockdev's socket() take the lowest free one, and closes
 * the placeholders. Every other call passes straight on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
    kFirstNumber = 64,   /* above what the processes under test hold otherwise */
    kPlaceholders = 960, /* numbers handed out before the counter starts over */
};

typedef int (*socket_fn)(int, int, int);

static socket_fn next_socket(void) {
    static socket_fn next;
    if (next == NULL) {
        void *symbol = dlsym(RTLD_NEXT, "socket");
        memcpy(&next, &symbol, sizeof next); /* ISO C has no cast from object to function */
    }
    return next;
}

/* The next number of the testbed's counter, or -1 (then the socket is made as it comes). The
 * counter stays locked while the caller holds `*counter` open. */
static int take_number(int *counter) {
    const char *dir = getenv("UMOCKDEV_DIR");
    char path[4096];
    if (dir == NULL || snprintf(path, sizeof path, "%s/bx-uevent-counter", dir) >= (int)sizeof path)
        return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    char text[16] = {0};
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    long taken = got > 0 ? strtol(text, NULL, 10) : 0;
    if (taken < 0 || taken >= kPlaceholders)
        taken = 0;
    int length = snprintf(text, sizeof text, "%ld\n", taken + 1);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)length, 0) != length) {
        close(fd);
        return -1;
    }
    *counter = fd;
    return kFirstNumber + (int)taken;
}

/* Exported in spite of the build's hidden default: this is the one symbol the shim adds. */
__attribute__((visibility("default"))) int socket(int domain, int type, int protocol) {
    socket_fn next = next_socket();
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    if (domain != AF_NETLINK || protocol != NETLINK_KOBJECT_UEVENT)
        return next(domain, type, protocol);

    int counter = -1;
    int wanted = take_number(&counter);
    struct rlimit limit;
    if (wanted < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || (rlim_t)wanted >= limit.rlim_cur) {
        if (counter >= 0)
            close(counter);
        return next(domain, type, protocol);
    }
    int held[kFirstNumber + kPlaceholders];
    int count = 0;
    for (;;) {
        int placeholder = fcntl(counter, F_DUPFD_CLOEXEC, 0);
        if (placeholder < 0)
            break;
        if (placeholder >= wanted) {
            close(placeholder); /* now the lowest free descriptor: the socket's */
            break;
        }
        held[count++] = placeholder;
    }
    int fd = next(domain, type, protocol);
    int saved = errno;
    for (int i = 0; i < count; ++i)
        close(held[i]);
    close(counter);
    errno = saved;
    return fd;
}
