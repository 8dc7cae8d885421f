// A stand-in for bxfprint-helper that breaks the protocol on purpose, one way per run as
// BXTEST_HOSTILE names it: installed beside a copy of libbsapi.so, which must refuse what it
// sends, end it, and fail the call in flight without crashing, hanging or leaking.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fprint/protocol.h"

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

// An honest list of one reader, and an honest open of it.
void honestEnumerate(uint32_t id) {
    const std::string name = "fprint:hostile#1";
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
    std::vector<unsigned char> ok;
    put(ok, 0);
    frame(wire::kHello, 0, ok);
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
                honestEnumerate(header.id);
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
            pause();
        }
    }
}
