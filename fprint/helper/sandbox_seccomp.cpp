// Runs in the helper process.
// The helper's system-call filter: only the calls that the helper, GLib, GUsb, libusb and
// libfprint make while serving (found by tracing every replay, hot-plug and fault test), for
// every thread of the process at once. Anything else ends the helper with SIGSYS; the library
// replaces it as any dead helper.
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fprint/helper/sandbox.h"

namespace bxfprint::sandbox::detail {
namespace {

// Allowed whatever their arguments: memory, time, waits, signals to itself, descriptors it holds
// and files Landlock lets it reach.
// clang-format off
constexpr const char *kAllowed[] = {
    // Descriptors and files (paths are Landlock's to judge).
    "read", "write", "readv", "writev", "pread64", "pwrite64", "close", "lseek", "fstat",
    "newfstatat", "statx", "stat", "lstat", "fstatfs", "statfs", "open", "openat", "access",
    "faccessat", "faccessat2", "readlink", "readlinkat", "getdents64", "getcwd", "fcntl", "dup",
    "dup3", "pipe2", "eventfd2", "timerfd_create", "timerfd_settime", "timerfd_gettime",
    // Waiting: GLib's main loops, libusb's event thread, condition variables.
    "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_ctl", "epoll_wait",
    "epoll_pwait", "futex", "get_robust_list", "set_robust_list", "rseq", "restart_syscall",
    "sched_yield", "nanosleep", "clock_nanosleep",
    // Memory.
    "mmap", "munmap", "mprotect", "mremap", "madvise", "brk",
    // Signals (the process's own: see tgkill below).
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack",
    // Time, identity, the machine.
    "clock_gettime", "clock_getres", "gettimeofday", "time", "getrandom", "uname", "sysinfo",
    "getpid", "gettid", "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid",
    "sched_getaffinity", "sched_getattr", "sched_setattr", "sched_getparam", "sched_getscheduler",
    "getrlimit", "exit", "exit_group",
    // The sockets it already holds: the library's, the uevent socket of hot-plug, the virtual
    // reader's listener (its feed connects after the open).
    "recvfrom", "recvmsg", "recvmmsg", "sendto", "sendmsg", "sendmmsg", "getsockname",
    "getpeername", "getsockopt", "setsockopt", "shutdown", "accept", "accept4",
#if defined(BXFPRINT_TEST_HOOKS)
    // The test builds' hold points rename a file in the test's folder (Landlock limits where).
    "rename", "renameat", "renameat2",
#endif
};
// clang-format on

// The helper's own ioctls: a terminal check on its standard streams (isatty) and usbfs ('U').
// A request is a 32-bit number to the kernel: only the low half is compared.
constexpr unsigned long kTerminalRequests[] = {TCGETS, FIONREAD, FIONBIO, FIOCLEX};

// One argument's comparison, without libseccomp's C macros (compound literals). For
// SCMP_CMP_MASKED_EQ `a` is the mask and `b` the value; otherwise `a` is the value.
scmp_arg_cmp argument(unsigned index, scmp_compare compare, scmp_datum_t a, scmp_datum_t b = 0) {
    return scmp_arg_cmp{index, compare, a, b};
}

}  // namespace

std::string applySeccomp() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) {
        return "libseccomp could not start a filter";
    }
    std::string why;
    auto add = [&](uint32_t action, const char *name, unsigned count, const scmp_arg_cmp *compare) {
        const int number = seccomp_syscall_resolve_name(name);
        if (number == __NR_SCMP_ERROR) {
            return;  // not a call of this architecture: nothing to allow
        }
        const int error = seccomp_rule_add_array(filter, action, number, count, compare);
        if (error != 0 && why.empty()) {
            why = std::string("rule for ") + name + ": " + std::strerror(-error);
        }
    };
    // One filter for every thread: GLib's, GUsb's and libusb's started before it.
    if (const int error = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1); error != 0) {
        why = std::string("thread synchronisation: ") + std::strerror(-error);
    }
    for (const char *name : kAllowed) {
        add(SCMP_ACT_ALLOW, name, 0, nullptr);
    }
    // Threads only: a clone that makes a process (fork, posix_spawn) ends the helper. clone3's
    // flags lie in memory a filter cannot read: it is refused, and glibc falls back to clone.
    const scmp_arg_cmp thread[] = {argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)};
    add(SCMP_ACT_ALLOW, "clone", 1, thread);
    add(SCMP_ACT_ERRNO(ENOSYS), "clone3", 0, nullptr);
    // Signals to itself only (abort, pthread_kill): never to the host or another process.
    const scmp_arg_cmp self[] = {argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()))};
    add(SCMP_ACT_ALLOW, "tgkill", 1, self);
    // Thread names (GLib, libusb); no other process setting.
    for (const int option : {PR_SET_NAME, PR_GET_NAME}) {
        const scmp_arg_cmp which[] = {argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))};
        add(SCMP_ACT_ALLOW, "prctl", 1, which);
    }
    // Reading limits (glibc's getrlimit is a prlimit64 with no new value); never setting one.
    const scmp_arg_cmp readOnly[] = {argument(2, SCMP_CMP_EQ, 0)};
    add(SCMP_ACT_ALLOW, "prlimit64", 1, readOnly);
    for (const unsigned long request : kTerminalRequests) {
        const scmp_arg_cmp exact[] = {argument(1, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request)};
        add(SCMP_ACT_ALLOW, "ioctl", 1, exact);
    }
    const scmp_arg_cmp usbfs[] = {argument(1, SCMP_CMP_MASKED_EQ, 0xFF00u, 'U' << 8)};
    add(SCMP_ACT_ALLOW, "ioctl", 1, usbfs);
    // A new socket is refused, not fatal: a library may probe (its caller sees EPERM).
    add(SCMP_ACT_ERRNO(EPERM), "socket", 0, nullptr);
    if (kSanitizerRuntime) {
        // A sanitizer's report starts its symbolizer as a process: refused in these builds, so
        // that the report still comes whole (unsymbolized) instead of the helper ending midway.
        for (const char *name : {"fork", "vfork", "execve", "execveat"}) {
            add(SCMP_ACT_ERRNO(EPERM), name, 0, nullptr);
        }
        const scmp_arg_cmp process[] = {argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)};
        add(SCMP_ACT_ERRNO(EPERM), "clone", 1, process);
    }
    if (why.empty()) {
        if (const int error = seccomp_load(filter); error != 0) {
            why = std::string("loading the filter: ") + std::strerror(-error);
        }
    }
    seccomp_release(filter);
    return why;
}

}  // namespace bxfprint::sandbox::detail
