// Runs in the helper process.
// The helper's Landlock domain, through the raw system calls (glibc has no wrappers, and the
// headers of the build machine may be older than the kernel): what of the file system and the
// network a helper may still reach, for every thread of the process at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fprint/helper/sandbox.h"

namespace bxfprint::sandbox::detail {
namespace {

// The kernel's interface (linux/landlock.h), spelled out for kernels newer than the headers.
struct RulesetAttr {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;  // ABI 4
    uint64_t scoped;            // ABI 6
};
struct PathBeneathAttr {
    uint64_t allowedAccess;
    int32_t parentFd;
} __attribute__((packed));

constexpr int kRulePathBeneath = 1;
// landlock_restrict_self() for every thread of the process, not the caller's alone: GLib's,
// GUsb's and libusb's threads run before the helper enters.
constexpr uint32_t kRestrictSelfThreads = 1u << 3;

constexpr uint64_t kExecute = 1ull << 0;
constexpr uint64_t kWriteFile = 1ull << 1;
constexpr uint64_t kReadFile = 1ull << 2;
constexpr uint64_t kReadDir = 1ull << 3;
#if defined(BXFPRINT_TEST_HOOKS)
constexpr uint64_t kRemoveFile = 1ull << 5;
constexpr uint64_t kMakeReg = 1ull << 8;
#endif
constexpr uint64_t kTruncate = 1ull << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ull << 15;  // ABI 5
// Every right over files of ABI 1 (execute up to making symbolic links).
constexpr uint64_t kAbi1Fs = (1ull << 13) - 1;
constexpr uint64_t kRefer = 1ull << 13;  // ABI 2

constexpr uint64_t kBindTcp = 1ull << 0;  // ABI 4
constexpr uint64_t kConnectTcp = 1ull << 1;

constexpr uint64_t kScopeAbstractUnix = 1ull << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ull << 1;

// The rights over files that this ABI knows: all of them are handled, so all are refused but
// where a rule allows.
uint64_t handledFs(int abi) {
    uint64_t rights = kAbi1Fs;
    if (abi >= 2) {
        rights |= kRefer;
    }
    if (abi >= 3) {
        rights |= kTruncate;
    }
    if (abi >= 5) {
        rights |= kIoctlDev;
    }
    return rights;
}

class Ruleset {
  public:
    explicit Ruleset(int abi) : abi_(abi) {
        RulesetAttr attr{};
        attr.handledAccessFs = handledFs(abi);
        size_t size = sizeof(uint64_t);
        if (abi >= 4) {
            // No TCP bind or connect at all: no rule allows a port.
            attr.handledAccessNet = kBindTcp | kConnectTcp;
            size = 2 * sizeof(uint64_t);
        }
        if (abi >= 6) {
            // No abstract socket and no signal beyond the helper's own domain.
            attr.scoped = kScopeAbstractUnix | kScopeSignal;
            size = sizeof attr;
        }
        fd_ = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
        if (fd_ < 0) {
            why_ = std::string("creating the ruleset: ") + std::strerror(errno);
        }
    }
    ~Ruleset() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Ruleset(const Ruleset &) = delete;
    Ruleset &operator=(const Ruleset &) = delete;

    // Allows `rights` (as far as this ABI knows them) beneath `path`. A path that does not exist
    // allows nothing and is no failure: not every machine has /run/udev.
    void allow(const std::string &path, uint64_t rights) {
        if (fd_ < 0 || path.empty()) {
            return;
        }
        // Straight to the kernel, which judges the paths: umockdev's preload would take a path
        // under /dev for a device of its testbed (its own folder gets its own rules).
        const int at =
            static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC));
        if (at < 0) {
            return;
        }
        struct stat status {};
        if (syscall(SYS_fstat, at, &status) == 0 && !S_ISDIR(status.st_mode)) {
            // A file takes only the rights over a file's content.
            rights &= kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
        }
        PathBeneathAttr rule{rights & handledFs(abi_), at};
        if (syscall(SYS_landlock_add_rule, fd_, kRulePathBeneath, &rule, 0) != 0 && why_.empty()) {
            why_ = "a rule for " + path + ": " + std::strerror(errno);
        }
        close(at);
    }

    std::string restrict() {
        if (!why_.empty()) {
            return why_;
        }
        if (syscall(SYS_landlock_restrict_self, fd_, kRestrictSelfThreads) != 0) {
            return std::string("entering the domain: ") + std::strerror(errno);
        }
        return "";
    }

    bool usable() const { return fd_ >= 0; }

  private:
    const int abi_;
    int fd_ = -1;
    std::string why_;
};

std::string under(const char *folder, const char *path) {
    return folder != nullptr && *folder != '\0' ? std::string(folder) + path : "";
}

// Whether umockdev's preload library is loaded here (it is inherited from the host's
// environment): RTLD_NOLOAD only looks, it never loads.
bool underUmockdev() {
    void *preload = dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (preload == nullptr) {
        return false;
    }
    dlclose(preload);
    return true;
}

}  // namespace

std::string applyLandlock(Role role, const std::string &ownNode, int abi) {
    Ruleset rules(abi);
    if (!rules.usable()) {
        return rules.restrict();
    }
    constexpr uint64_t kRead = kReadFile | kReadDir;
    constexpr uint64_t kUseDevice = kRead | kWriteFile | kIoctlDev;
    // Under umockdev the testbed's folder stands where /sys and /dev are: taken only where
    // umockdev's preload is in this process, so that a variable alone never widens the rules.
    const char *testbed = underUmockdev() ? std::getenv("UMOCKDEV_DIR") : nullptr;
    // libfprint, GUsb and libusb read the devices' attributes and udev's database.
    rules.allow("/sys", kRead);
    rules.allow("/run/udev", kRead);
    rules.allow(under(testbed, ""), kRead);
    if (role == Role::kListing) {
        // A driver's probe may open its reader (match-on-chip ones do).
        rules.allow("/dev/bus/usb", kUseDevice);
        rules.allow(under(testbed, "/dev/bus/usb"), kUseDevice);
    } else {
        // The reader's own node and no other.
        rules.allow(ownNode, kUseDevice);
    }
    if (kSanitizerRuntime) {
        // A sanitizer's report reads the process's own maps to name its modules.
        rules.allow("/proc/self", kRead);
    }
#if defined(BXFPRINT_TEST_HOOKS)
    // The test builds' hold points: a file renamed in the test's folder.
    rules.allow(std::getenv("BXFPRINT_TEST_DIR") != nullptr ? std::getenv("BXFPRINT_TEST_DIR") : "",
                kReadDir | kMakeReg | kRemoveFile);
#endif
    return rules.restrict();
}

}  // namespace bxfprint::sandbox::detail
