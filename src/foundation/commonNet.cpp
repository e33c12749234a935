// Network interface queries of the common helpers.
#include "common.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "SystemHandles.h"
#include "log.h"

namespace {

// Dotted text of an interface address query, or the fallback.
void queryAddress(int fd, const char* name, unsigned long request, char* out, const char* fallback) {
    ifreq ifr{};
    ifr.ifr_addr.sa_family = AF_INET;
    // At most IFNAMSIZ - 1 bytes are copied into the zeroed struct, so the name stays terminated;
    // a longer one is cut.
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    // A socket that could not be opened, an unknown interface and one without an address all end
    // at the fallback, so out is filled on every path.
    if (fd >= 0 && ioctl(fd, request, &ifr) == 0) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, out, INET_ADDRSTRLEN)) {
            return;
        }
    }
    strcpy(out, fallback);
}

} // namespace

// Each output may be null and is then skipped. The socket only carries the ioctl queries; nothing
// is sent through it.
int GetInterfaceAddress(const char* interfaceName, char* address, char* netmask, char* gateway) {
    const char* name = interfaceName ? interfaceName : "";
    FileDescriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (address) {
        queryAddress(fd.get(), name, SIOCGIFADDR, address, "127.0.0.1");
    }
    if (netmask) {
        queryAddress(fd.get(), name, SIOCGIFNETMASK, netmask, "255.255.255.255");
    }
    if (gateway) {
        // Emptied first, so that a missing route table or one without a matching default route
        // leaves an empty text.
        gateway[0] = 0;
        std::ifstream routes("/proc/net/route");
        std::string line;
        while (std::getline(routes, line)) {
            std::istringstream fields(line);
            std::string iface, destination, gw;
            if (!(fields >> iface >> destination >> gw)) {
                continue;
            }
            // An all-zero destination marks the default route. The heading line has other text
            // there and falls through. The loop reads on, so the last match for the interface
            // stays.
            if (iface == name && destination == "00000000") {
                // The column is the address in memory order, printed in hex.
                in_addr a{};
                // On a little-endian machine "0101A8C0" becomes 0x0101A8C0, whose bytes in memory
                // are C0 A8 01 01, which is 192.168.1.1.
                a.s_addr = static_cast<in_addr_t>(strtoul(gw.c_str(), nullptr, 16));
                inet_ntop(AF_INET, &a, gateway, INET_ADDRSTRLEN);
            }
        }
    }
    return 0;
}

std::string FindInterfaceForIP(const std::string& address) {
    InterfaceList list;
    if (!list.ok()) {
        LogErr(VB_SETTING, "Error getting interfaces list: %s\n", strerror(errno));
        return "";
    }
    for (const ifaddrs* i : list.ipv4()) {
        char host[NI_MAXHOST];
        if (getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, NI_MAXHOST, nullptr, 0, NI_NUMERICHOST) != 0) {
            LogErr(VB_SETTING, "getnameinfo failed");
            return "";
        }
        if (address == host) {
            return i->ifa_name;
        }
    }
    return "";
}

namespace {

bool isIPv6Literal(const std::string& text) {
    in6_addr a;
    return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool isBracketedIPv6(const std::string& host) {
    // More than two characters are required, so "[]" is refused before its inside is parsed.
    return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
           isIPv6Literal(host.substr(1, host.size() - 2));
}

} // namespace

bool IsHostNameOrAddress(const std::string& host) {
    // IPv6 comes first because the label test below refuses ":". IPv4 needs no test of its own:
    // its numbers pass as labels of digits.
    if (isIPv6Literal(host) || isBracketedIPv6(host)) {
        return true;
    }
    if (host.empty() || host.size() > 253) {
        return false;
    }
    size_t start = 0;
    while (true) {
        // For the last label find gives npos, which min turns into the size of the text.
        const size_t end = std::min(host.find('.', start), host.size());
        const size_t length = end - start;
        // The zero length is tested first, which keeps host[end - 1] inside the label. It also
        // refuses "a..b" and a trailing dot, after which start equals the size.
        if (length == 0 || length > 63 || host[start] == '-' || host[end - 1] == '-') {
            return false;
        }
        for (size_t i = start; i < end; ++i) {
            const char c = host[i];
            if (!isalnum((unsigned char)c) && c != '-') {
                return false;
            }
        }
        if (end == host.size()) {
            return true;
        }
        start = end + 1;
    }
}

std::string HostForUrl(const std::string& host) {
    // Brackets are no part of an IPv6 literal, so a host that already has them comes back
    // unchanged and is not wrapped twice.
    return isIPv6Literal(host) ? "[" + host + "]" : host;
}
