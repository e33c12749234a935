#include "support/NetNamespace.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zuvtest {

bool EnterPrivateNetNamespace(std::string& why) {
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + strerror(errno);
        return false;
    }
    ifreq req;
    memset(&req, 0, sizeof(req));
    strcpy(req.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (!ok) {
        why = std::string("bringing lo up: ") + strerror(errno);
    }
    close(fd);
    return ok;
}

bool Run(const std::string& command) {
    int rc = system(command.c_str());
    return rc == 0;
}

PeerNamespace::PeerNamespace(int subnet) {
    static std::atomic<int> counter{ 0 };
    int n = counter++;
    std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(n);
    m_name = "zuvt-" + tag;
    // Interface names are at most 15 characters.
    m_localIf = "zl" + tag;
    m_peerIf = "zp" + tag;
    m_localAddress = "10.99." + std::to_string(subnet) + ".1";
    m_peerAddress = "10.99." + std::to_string(subnet) + ".2";
    m_ok = Run("ip netns add " + m_name) &&
           Run("ip link add " + m_localIf + " type veth peer name " + m_peerIf + " netns " + m_name) &&
           Run("ip addr add " + m_localAddress + "/24 dev " + m_localIf) &&
           Run("ip link set " + m_localIf + " up") &&
           Run(exec("ip addr add " + m_peerAddress + "/24 dev " + m_peerIf)) &&
           Run(exec("ip link set " + m_peerIf + " up")) && Run(exec("ip link set lo up"));
}

PeerNamespace::~PeerNamespace() {
    Run("ip link del " + m_localIf + " 2>/dev/null");
    Run("ip netns del " + m_name + " 2>/dev/null");
}

std::string PeerNamespace::exec(const std::string& command) const {
    return "ip netns exec " + m_name + " " + command;
}

} // namespace zuvtest
