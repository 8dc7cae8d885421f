// The child processes and descriptors of this process, read from /proc.
#include "fprint/census.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace bxtest {

// Takes snapshots of this process's child processes and open descriptors from /proc, so that two
// can be compared. The two waiting functions poll the child snapshot until it shows what they want
// or the deadline passes. A /proc folder that cannot be opened gives an empty set, which looks the
// same as having none.
std::set<pid_t> children() {
    std::set<pid_t> found;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread that has ended since readdir leaves a stream that fails to open, so it adds
        // nothing.
        std::ifstream list(std::string("/proc/self/task/") + entry->d_name + "/children");
        pid_t pid = 0;
        while (list >> pid) {
            found.insert(pid);
        }
    }
    closedir(tasks);
    return found;
}

std::set<std::string> descriptors() {
    std::set<std::string> found;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return found;
    }
    // The listing's own descriptor appears in the folder it reads; left in, it would show up as an
    // open descriptor in each snapshot.
    const int own = dirfd(fds);
    while (dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
            continue;
        }
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminator: the zeroed buffer and the spare byte supply it, and
        // longer targets are cut at 255 bytes.
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        found.insert(std::string(entry->d_name) + " -> " + (n > 0 ? target : "?"));
    }
    closedir(fds);
    return found;
}

std::string describe(const std::set<std::string> &items) {
    std::ostringstream out;
    for (const std::string &item : items) {
        out << "  " << item << "\n";
    }
    return out.str();
}

pid_t onlyChild(std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::set<pid_t> now = children();
        // Two or more children also keep it waiting, until -1 at the deadline.
        if (now.size() == 1) {
            return *now.begin();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

pid_t newChild(const std::set<pid_t> &known, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        // Pids come in ascending order: with 10 known and 10, 15, 17 running, 15 is returned.
        for (const pid_t pid : children()) {
            if (known.count(pid) == 0) {
                return pid;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

}  // namespace bxtest
