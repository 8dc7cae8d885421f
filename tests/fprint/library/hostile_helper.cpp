// A stand-in for bxfprint-helper that breaks the protocol on purpose, one way per run as
// BXTEST_HOSTILE names it: installed beside a copy of libbsapi.so, which must refuse what it
// sends, end it, and fail the call in flight without crashing, hanging or leaking. With
// BXTEST_STANDIN_DIR it also notes each start there ("starts": its pid and CLOCK_MONOTONIC in ns,
// a line each) and reads which plug-in of its reader is attached ("plug", a number).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fprint/wire/protocol.h"

namespace {

namespace wire = bxfprint::wire;
constexpr int kSocket = 3;

void put(std::vector<unsigned char> &out, uint32_t word) {
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &word, 4);
}

void frame(uint32_t type, uint32_t id, const std::vector<unsigned char> &payload, uint32_t length) {
    std::vector<unsigned char> out;
    put(out, type);
    put(out, id);
    put(out, length);
    out.insert(out.end(), payload.begin(), payload.end());
    send(kSocket, out.data(), out.size(), MSG_NOSIGNAL);
}

void frame(uint32_t type, uint32_t id, const std::vector<unsigned char> &payload) {
    frame(type, id, payload, static_cast<uint32_t>(payload.size()));
}

bool readWhole(void *into, size_t length) {
    auto *at = static_cast<unsigned char *>(into);
    while (length > 0) {
        const ssize_t n = recv(kSocket, at, length, 0);
        if (n <= 0) {
            return false;
        }
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads nothing more and answers nothing (not even a ping) until the library's end of the
// socket closes, as it does when the library kills this process or the test program ends
// however it ends: a stand-in is never left behind.
[[noreturn]] void silentUntilTheEnd() {
    pollfd end{kSocket, POLLRDHUP, 0};
    while (poll(&end, 1, -1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

std::string standInFile(const char *name) {
    const char *folder = std::getenv("BXTEST_STANDIN_DIR");
    return folder != nullptr ? std::string(folder) + "/" + name : std::string();
}

// Notes this start; whether an earlier one was noted.
bool noteStart() {
    const std::string path = standInFile("starts");
    if (path.empty()) {
        return false;
    }
    std::ifstream before(path);
    const bool earlier = before.good() && before.peek() != std::ifstream::traits_type::eof();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    const int length = snprintf(line, sizeof line, "%d %lld\n", static_cast<int>(getpid()),
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, line, static_cast<size_t>(length)) != length) {
            std::abort();  // the test counts these lines: a lost one must not pass unseen
        }
        close(fd);
    }
    return earlier;
}

// The reader's name in this process, as a context names it: its place on the bus and a serial
// that is new for each plug-in it sees (a new process numbers from 1 again).
std::string pluggedName() {
    static std::map<long, uint32_t> serials;
    long plug = 1;
    std::ifstream in(standInFile("plug"));
    in >> plug;
    auto it = serials.find(plug);
    if (it == serials.end()) {
        it = serials.emplace(plug, static_cast<uint32_t>(serials.size() + 1)).first;
    }
    return "fprint:standin:usb:01:00:09#" + std::to_string(it->second);
}

// An honest list of one reader, and an honest open of it.
void honestEnumerate(uint32_t id, const std::string &how) {
    const std::string name = how == "replug" ? pluggedName() : "fprint:hostile#1";
    std::vector<unsigned char> list;
    put(list, 1);
    put(list, static_cast<uint32_t>(name.size()));
    list.insert(list.end(), name.begin(), name.end());
    frame(wire::kDevices, id, list);
}

}  // namespace

int main() {
    const char *mode = std::getenv("BXTEST_HOSTILE");
    const std::string how = mode != nullptr ? mode : "";
    const bool restarted = noteStart();
    if (how == "mute") {
        silentUntilTheEnd();  // never a word: not even the first one
    }
    std::vector<unsigned char> ok;
    put(ok, 0);
    frame(wire::kHello, 0, ok);
    if (how == "descendant-keeps-socket") {
        // A process of its own keeps the socket open beyond this one's exit, as a child that
        // inherited it would; it notes its pid for the test, which ends it. It holds nothing
        // else of the test's (a test's output would not end while it runs), and it ends with the
        // test however the test ends.
        const pid_t host = getppid();
        const pid_t descendant = fork();
        if (descendant == 0) {
            const int nowhere = open("/dev/null", O_RDWR);
            dup2(nowhere, STDOUT_FILENO);
            dup2(nowhere, STDERR_FILENO);
            std::ofstream(standInFile("descendant")) << getpid() << "\n";
            for (int i = 0; i < 1200 && kill(host, 0) == 0; ++i) {
                usleep(100000);
            }
            _exit(0);
        }
    }
    if (how == "dies-when-restarted" && restarted) {
        return 0;  // every helper after the first dies at once
    }
    for (;;) {
        wire::Header header{};
        if (!readWhole(&header, sizeof header) || header.length > 4096) {
            return 0;
        }
        std::vector<unsigned char> payload(header.length);
        if (!readWhole(payload.data(), payload.size())) {
            return 0;
        }
        if (header.type == wire::kPing) {
            frame(wire::kPong, header.id, {});
            continue;
        }
        if (header.type == wire::kShutdown) {
            return 0;
        }
        if (header.type == wire::kOpen) {
            std::vector<unsigned char> status;
            put(status, 0);
            put(status, 1);
            frame(wire::kStatus, header.id, status);
            continue;
        }
        if (header.type == wire::kEnumerate) {
            if (how == "unknown-message") {
                frame(999, header.id, {});
            } else if (how == "reply-to-nothing") {
                frame(wire::kDevices, header.id + 1000, {0, 0, 0, 0});
            } else if (how == "too-many-devices") {
                std::vector<unsigned char> list;
                put(list, wire::kMaxDevices + 1);
                frame(wire::kDevices, header.id, list);
            } else if (how == "huge-length") {
                frame(wire::kDevices, header.id, {}, 0xffffffffu);
            } else if (how == "exit-mid-call") {
                return 0;
            } else if (how == "silence") {
                // Never answers, but stays alive and answers pings: the call's own bound ends it.
            } else {
                honestEnumerate(header.id, how);
            }
            continue;
        }
        if (header.type == wire::kGrab) {
            std::vector<unsigned char> message;
            put(message, 0x30000001u);
            frame(wire::kProgress, header.id, message);
            std::vector<unsigned char> image;
            const uint32_t side = how == "oversized-image" ? 4096 : 64;
            for (uint32_t word : {side, side, 0u, 500u, 500u}) {
                put(image, word);
            }
            frame(wire::kImage, header.id, image, 20 + side * side);
            // The pixels never follow: a library that waited for them would hang.
            silentUntilTheEnd();
        }
    }
}
