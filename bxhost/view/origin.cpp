// Listen address parsing and the Host/Origin policy of the view's server.
#include "bxhost/view/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace bxhost::view {
namespace {

// Turns the listen text into an address to bind, builds the URL to open, and judges a request by
// its Host and Origin headers. parseListen and hostAllowed share splitHostPort and parsePort, so
// brackets mean IPv6 in both, but only hostAllowed lets the port be left out. originAllowed merely
// compares two headers of the same request, so it relies on the Host having passed hostAllowed
// first, the order the server keeps.
std::string lower(std::string text) {
    for (char &c : text) {
        // tolower is undefined for negative values, which a plain char above 127 can be, hence the
        // cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// "0".."65535" in decimal digits only; -1 otherwise.
int parsePort(const std::string &text) {
    // Five digits at most keep the sum under 100000, so it cannot overflow. Leading zeros pass:
    // "00080" is 80.
    if (text.empty() || text.size() > 5) {
        return -1;
    }
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        port = port * 10 + (c - '0');
    }
    // Five digits can still be too large, such as 65536.
    return port <= 65535 ? port : -1;
}

// inet_pton takes only the full dotted form with four numbers, so "127.1" is refused.
bool isIpv4(const std::string &text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIpv6(const std::string &text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Splits "name:port" or "[v6]:port" (port optional when `portOptional`); false when malformed.
bool splitHostPort(const std::string &text, std::string &name, std::string &port, bool &bracketed,
                   bool portOptional) {
    bracketed = !text.empty() && text[0] == '[';
    size_t nameEnd = 0;
    if (bracketed) {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        name = text.substr(1, close - 1);
        // For "[::1]:80" the bracket closes at 4, so the name is "::1", nameEnd is 5 and the port
        // is "80".
        nameEnd = close + 1;
    } else {
        // An IPv6 address without brackets splits at its last colon: "::1" gives ":" and "1", and
        // the name then fails the IPv4 check.
        nameEnd = text.rfind(':');
        if (nameEnd == std::string::npos) {
            nameEnd = text.size();
        }
        name = text.substr(0, nameEnd);
    }
    if (nameEnd == text.size()) {
        port.clear();
        return portOptional;
    }
    if (text[nameEnd] != ':') {
        return false;
    }
    port = text.substr(nameEnd + 1);
    // A colon with nothing after it is malformed even where the port is optional.
    return !port.empty();
}

std::string machineName() {
    char name[256] = "";
    // The last byte is held back and stays zero, so the name is terminated even if gethostname
    // cuts it short.
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    return lower(name);
}

}  // namespace

Result<ListenAddress> parseListen(const std::string &text) {
    const Failure invalid{"invalid --listen '" + text +
                              "': expected ADDR:PORT with an IP address or localhost and a port "
                              "from 0 to 65535 (for example " +
                              kDefaultListen + ")",
                          kExitUsage};
    std::string name, port;
    bool bracketed = false;
    if (!splitHostPort(text, name, port, bracketed, false)) {
        return invalid;
    }
    ListenAddress address;
    address.port = parsePort(port);
    if (address.port < 0) {
        return invalid;
    }
    // The one name accepted here; no other is looked up, so parsing never waits on DNS.
    if (!bracketed && lower(name) == "localhost") {
        name = "127.0.0.1";
    }
    if (bracketed ? !isIpv6(name) : !isIpv4(name)) {
        return invalid;
    }
    address.host = name;
    address.ipv6 = bracketed;
    if (address.ipv6) {
        in6_addr v6{};
        inet_pton(AF_INET6, name.c_str(), &v6);
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            // An IPv4 address in IPv6 clothing (::ffff:a.b.c.d) is served as that IPv4 address:
            // ::ffff:0.0.0.0 is then IPv4's any-address, warned of and shown as 127.0.0.1,
            // instead of a wildcard that a URL in its own form would not reach.
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
            name = text;
            address.host = name;
            address.ipv6 = false;
        }
    }
    if (address.ipv6) {
        in6_addr v6{};
        inet_pton(AF_INET6, name.c_str(), &v6);
        address.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
        address.wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6);
    } else {
        in_addr v4{};
        inet_pton(AF_INET, name.c_str(), &v4);
        const uint32_t value = ntohl(v4.s_addr);
        address.loopback = (value >> 24) == 127;
        address.wildcard = value == 0;
    }
    return address;
}

// The port is passed separately because address.port may be 0, which no browser can open.
std::string urlOf(const ListenAddress &address, int port) {
    std::string host = address.host;
    if (address.wildcard) {
        host = address.ipv6 ? "::1" : "127.0.0.1";
    }
    if (address.ipv6) {
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(port) + "/";
}

bool hostAllowed(const std::string &host, int port) {
    std::string name, portText;
    bool bracketed = false;
    if (!splitHostPort(host, name, portText, bracketed, true)) {
        return false;
    }
    // A malformed port becomes -1, which equals no port being served.
    if (parsePort(portText.empty() ? "80" : portText) != port) {
        return false;
    }
    if (bracketed) {
        return isIpv6(name);
    }
    name = lower(name);
    // An address literal needs no DNS lookup, so rebinding a name cannot produce one.
    if (name == "localhost" || isIpv4(name)) {
        return true;
    }
    const std::string machine = machineName();
    // Without the emptiness test, a Host such as ":8731" with no name would match when gethostname
    // fails.
    return !machine.empty() && name == machine;
}

bool originAllowed(const std::string &origin, const std::string &host) {
    return !host.empty() && lower(origin) == "http://" + lower(host);
}

}  // namespace bxhost::view
