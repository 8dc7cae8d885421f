// The helper processes as processes: what they hold of the host's. A host's pipes and sockets are
// its own (a `| head` waits for its pipe's end, a peer for its socket's): a helper started by the
// library holds none of them, inheritable or not; and it would pass none of its own on, its
// socket included, to a process it started. A helper that finds no reader says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/captured_stderr.h"
#include "fprint/census.h"
#include "reader/bsapi.h"
#include "support/bounds.h"

namespace bxtest {
namespace {

// The pipes and sockets among the descriptors of `pid` ("self" for this process), from
// `lowest` on; anonymous inodes and files are left out (two processes may well share a path).
std::set<std::string> pipesAndSockets(const std::string &pid, int lowest) {
    std::set<std::string> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", error)) {
        if (std::atoi(entry.path().filename().c_str()) < lowest) {
            continue;
        }
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("pipe:", 0) == 0 || target.rfind("socket:", 0) == 0) {
            found.insert(target);
        }
    }
    return found;
}

// What of the host's pipes and sockets `pid` holds beyond its standard streams (its stdout is
// the host's stderr on purpose).
std::set<std::string> heldOfTheHost(pid_t pid) {
    const std::set<std::string> host = pipesAndSockets("self", 0);
    std::set<std::string> held;
    for (const std::string &target : pipesAndSockets(std::to_string(pid), 3)) {
        if (host.count(target) != 0) {
            held.insert(target);
        }
    }
    return held;
}

// The descriptors of `pid` from 3 on that would survive an exec: what anything the helper starts
// would hold (its socket among them, which must end when the helper does).
std::set<std::string> passedOn(pid_t pid) {
    std::set<std::string> found;
    std::error_code error;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string fd = entry.path().filename().string();
        if (std::atoi(fd.c_str()) < 3) {
            continue;
        }
        std::ifstream info(entry.path());
        std::string key;
        std::string flags;
        while (info >> key >> flags && key != "flags:") {
        }
        if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) {
            found.insert(
                fd + " -> " +
                std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, error)
                    .string());
        }
    }
    return found;
}

TEST(HelperProcess, HoldsNothingTheHostOpened) {
    char pattern[] = "/tmp/bxfprint-fds-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    setenv("FP_VIRTUAL_IMAGE", (folder + "/reader.sock").c_str(), 1);
    setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
    ASSERT_TRUE(children().empty());
    // Inheritable, as a host's pipe often is (a shell's, or one made without O_CLOEXEC).
    int inheritable[2];
    ASSERT_EQ(pipe(inheritable), 0);
    ASSERT_EQ(ABSInitialize(), 0);
    const pid_t listing = onlyChild(hangBound());
    ASSERT_GT(listing, 0);
    EXPECT_EQ(describe(heldOfTheHost(listing)), "") << "the listing helper holds these of the host";
    EXPECT_EQ(describe(passedOn(listing)), "") << "the listing helper would pass these on";
    AbsDeviceList *list = nullptr;
    ASSERT_EQ(ABSEnumerateDevices("usb", &list), 0);
    ASSERT_EQ(list->count, 1u);
    uint32_t connection = 0;
    EXPECT_EQ(ABSOpen(absDeviceListItem(list, 0), &connection), 0);
    ABSFree(list);
    const pid_t reader = newChild({listing}, hangBound());
    ASSERT_GT(reader, 0);
    EXPECT_EQ(describe(heldOfTheHost(reader)), "") << "the reader's helper holds these of the host";
    EXPECT_EQ(describe(passedOn(reader)), "") << "the reader's helper would pass these on";
    EXPECT_EQ(ABSClose(connection), 0);
    EXPECT_EQ(ABSTerminate(), 0);
    close(inheritable[0]);
    close(inheritable[1]);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// No reader at all (no driver is allowed): the list is empty, not failed, and the helper says
// why once, whatever this machine's cause is, however often the list is asked for.
TEST(HelperProcess, SaysOnceWhyItFoundNoReader) {
    unsetenv("FP_VIRTUAL_IMAGE");
    setenv("FP_DRIVERS_WHITELIST", "bx_no_such_driver", 1);
    ASSERT_TRUE(children().empty());
    CapturedStderr said;
    ASSERT_EQ(ABSInitialize(), 0);
    for (int pass = 0; pass < 3; ++pass) {
        AbsDeviceList *list = nullptr;
        ASSERT_EQ(ABSEnumerateDevices("usb", &list), 0);
        EXPECT_EQ(list->count, 0u);
        ABSFree(list);
    }
    EXPECT_EQ(ABSTerminate(), 0);
    const std::string text = said.text();
    const std::string line = "bxfprint-helper: no reader found: ";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << "the helper did not say why it found no reader";
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "said more than once";
    unsetenv("FP_DRIVERS_WHITELIST");
}

}  // namespace
}  // namespace bxtest
