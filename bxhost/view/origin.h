// Who may talk to the view's server: the listen address, and the Host and Origin checks that
// keep other web pages (and DNS-rebound names) from reading the view or starting readers.
#pragma once

#include <string>

#include "bxhost/result.h"

namespace bxhost::view {

inline constexpr int kDefaultPort = 8731;
inline constexpr const char *kDefaultListen = "127.0.0.1:8731";

struct ListenAddress {
    std::string host;  // for bind: "127.0.0.1", "::1", "0.0.0.0" (no brackets)
    int port = 0;      // 0: any free port
    bool ipv6 = false;
    bool loopback = false;  // 127.0.0.0/8 or ::1
    bool wildcard = false;  // 0.0.0.0 or ::
};

// Parses "ADDR:PORT": an IPv4 address, "[IPv6]" or "localhost" (127.0.0.1), and a port 0..65535.
// An IPv4-mapped "[::ffff:a.b.c.d]" is taken as the IPv4 address a.b.c.d.
// A text that is not one is a failure with kExitUsage.
Result<ListenAddress> parseListen(const std::string &text);

// The URL a browser opens for `address` served on `port`: a wildcard address is shown as its
// loopback form.
std::string urlOf(const ListenAddress &address, int port);

// Whether a request's Host header names this server on `port`: "localhost", an IP address
// literal or this machine's host name, with that port (no port means 80). A DNS name of
// someone else's that resolves here (DNS rebinding) is refused.
bool hostAllowed(const std::string &host, int port);

// Whether a state-changing request comes from the page this server served: its Origin header
// is exactly "http://" + the request's Host (compared without regard to case).
bool originAllowed(const std::string &origin, const std::string &host);

}  // namespace bxhost::view
