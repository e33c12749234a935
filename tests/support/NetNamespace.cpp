/*
 * Builds small networks out of Linux network namespaces, veth pairs and a bridge, and opens
 * sockets inside them, so that tests can exchange real packets on one machine. Setup goes through
 * batches of ip commands, each batch relying on the one before, and then waits for the links to
 * carry traffic. Sockets are made on a short-lived thread that enters the namespace, after which
 * any thread may use them. The rest collects datagrams and reads the kernel's packet counters.
 * Namespace names carry the process id, by which leftovers of dead processes are found and
 * removed.
 */
#include "support/NetNamespace.h"

#include "common.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/CurlClient.h"
#include "support/TestSupport.h"

extern char** environ;

namespace zuvtest {

// Moves only the calling thread; threads it starts later inherit the new namespace, those already
// running stay where they were. Call it before starting the threads that should be inside. When a
// step after unshare fails, the thread is in the new namespace all the same.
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
    // A new namespace starts with lo down. The flags are read first so that setting IFF_UP keeps
    // the others.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (!ok) {
        // Taken before close(), which could change errno.
        why = std::string("bringing lo up: ") + strerror(errno);
    }
    close(fd);
    return ok;
}

bool Shell(const std::string& command) {
    int rc = system(command.c_str());
    // A command ended by a signal or a shell that could not be started also gives a value other
    // than 0, hence false.
    return rc == 0;
}

namespace {

// Runs one ip process on the lines of commands: a shell and an ip for each
// command cost ten times the processor time, and the tests make a namespace
// or two for each case. `options` go before -batch (-n <namespace>);
// quiet: its complaints are not shown, and it goes on past a failing line
// (for clean-ups, where some of it may be gone already). True when every
// command succeeded.
bool IpBatch(const std::vector<std::string>& options, const std::vector<std::string>& lines, bool quiet = false) {
    std::vector<std::string> argv = { "ip" };
    argv.insert(argv.end(), options.begin(), options.end());
    if (quiet) {
        argv.push_back("-force");
    }
    argv.insert(argv.end(), { "-batch", "-" });
    std::string input;
    for (const auto& line : lines) {
        input += line + "\n";
    }
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only the child should hold the read end from here on.
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return false;
    }
    // A few hundred bytes: the pipe takes them without blocking.
    const bool written = write(in[1], input.data(), input.size()) == (ssize_t)input.size();
    // The end of input is what lets ip finish; with this end open the waitpid below would not
    // return.
    close(in[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Declared early for the PeerNamespace constructor; the definition follows further down, beside
// the helpers it uses.
bool waitUntilRunning(const std::string& ns, const std::string& interface);

// A test that died (a sanitizer report ends the process at once) leaves its
// namespaces behind; they carry the dead process's id.
void RemoveStaleNamespaces() {
    DIR* dir = opendir("/var/run/netns");
    if (!dir) {
        return;
    }
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind("zuvt-", 0) != 0) {
            continue;
        }
        // The number after "zuvt-" is the owner's process id: for "zuvt-4711x0" atol reads 4711
        // and stops at the x.
        pid_t pid = static_cast<pid_t>(atol(name.c_str() + 5));
        // Signal 0 delivers nothing and only checks that the process exists. Other errors, such as
        // EPERM, mean that it does, so only ESRCH marks the name as stale.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    closedir(dir);
    std::vector<std::string> lines;
    for (auto& name : stale) {
        lines.push_back("netns del " + name);
    }
    if (!lines.empty()) {
        // Quiet, since another test process may be removing the same names at this moment.
        IpBatch({}, lines, true);
    }
}

} // namespace

PeerNamespace::PeerNamespace(int subnet) {
    static std::atomic<int> counter{ 0 };
    // The counter keeps several peers of one process apart, as the process id alone would give
    // them the same names.
    int n = counter++;
    RemoveStaleNamespaces();
    std::string tag = std::to_string(getpid()) + "x" + std::to_string(n);
    m_name = "zuvt-" + tag;
    // Interface names are at most 15 characters.
    m_localIf = "zl" + tag;
    m_peerIf = "zp" + tag;
    m_localAddress = "10.99." + std::to_string(subnet) + ".1";
    m_peerAddress = "10.99." + std::to_string(subnet) + ".2";
    // ip goes back to its own namespace after adding one.
    m_ok =
        IpBatch({}, { "netns add " + m_name,
                      "link add " + m_localIf + " type veth peer name " + m_peerIf + " netns " + m_name,
                      "addr add " + m_localAddress + "/24 brd + dev " + m_localIf, "link set " + m_localIf + " up" }) &&
        IpBatch({ "-n", m_name }, { "addr add " + m_peerAddress + "/24 brd + dev " + m_peerIf,
                                    "link set " + m_peerIf + " up", "link set lo up" }) &&
        waitUntilRunning("", m_localIf) && waitUntilRunning(m_name, m_peerIf);
}

PeerNamespace::~PeerNamespace() {
    // The constructor may have stopped part way, so either item can be missing; quiet mode carries
    // on to the second when the first fails. Deleting one end of a veth pair removes the other as
    // well.
    IpBatch({}, { "link del " + m_localIf, "netns del " + m_name }, true);
}

// Links the network namespaces of two running processes by a veth pair. They are addressed by
// process id, since such namespaces need not have a name that ip -n could use; nsenter gets inside
// to set the addresses. Unlike the PeerNamespace constructor, this returns without waiting for the
// carrier.
bool JoinProcessNamespaces(pid_t a, pid_t b, const std::string& addressA, const std::string& addressB) {
    static std::atomic<int> counter{ 0 };
    const std::string tag = "zscr" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    const std::string ifA = tag + "a", ifB = tag + "b";
    const auto in = [](pid_t pid, const std::vector<std::string>& lines) {
        int status = -1;
        std::string input;
        for (const auto& line : lines) {
            input += line + "\n";
        }
        runProgram({ "nsenter", "-t", std::to_string(pid), "-n", "ip", "-batch", "-" }, &status, input);
        return status == 0;
    };
    return IpBatch({}, { "link add " + ifA + " netns " + std::to_string(a) + " type veth peer name " + ifB + " netns " +
                         std::to_string(b) }) &&
           in(a, { "addr add " + addressA + "/24 dev " + ifA, "link set " + ifA + " up" }) &&
           in(b, { "addr add " + addressB + "/24 dev " + ifB, "link set " + ifB + " up" });
}

// Only builds the command line; running it is up to the caller. An empty command gives a prefix
// ending in a space, the form InterfacePackets() and PacketsDroppedForOthers() take.
std::string PeerNamespace::exec(const std::string& command) const {
    return "ip netns exec " + m_name + " " + command;
}

namespace {

// Runs fn on a thread inside a named namespace (setns changes only the
// calling thread; sockets made there keep its namespace). False when the
// namespace cannot be entered.
bool runInNamespace(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&]() {
        int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
            if (nsfd >= 0) {
                close(nsfd);
            }
            return;
        }
        // The thread stays in the namespace without the descriptor.
        close(nsfd);
        entered = true;
        fn();
    });
    // Joined before returning, so fn may use the caller's variables by reference and needs no lock
    // against the caller.
    t.join();
    return entered;
}

// Looks in the calling thread's namespace, so for another one it must run through
// runInNamespace().
bool interfaceRunning(const std::string& interface) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq req;
    memset(&req, 0, sizeof(req));
    // One byte less than the field, which was zeroed, so the name stays terminated even when it is
    // cut.
    strncpy(req.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    const bool running = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING) != 0;
    close(fd);
    return running;
}

// Waits until the interface (in the named namespace, or this thread's when
// empty) has its carrier: the kernel passes a veth's carrier on a moment
// after both ends are up, and until then it routes nothing through it (a
// multicast send fails as unreachable).
bool waitUntilRunning(const std::string& ns, const std::string& interface) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool running = false;
        if (ns.empty()) {
            running = interfaceRunning(interface);
        } else {
            // If the namespace cannot be entered, running stays false and the loop tries again
            // until the deadline.
            runInNamespace(ns, [&] { running = interfaceRunning(interface); });
        }
        if (running) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A UDP socket made inside a named namespace.
int udpSocketIn(const std::string& ns, int port, const std::function<void(int)>& prepare) {
    int result = -1;
    runInNamespace(ns, [&]() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int size = 8 * 1024 * 1024;
        // The FORCE variant may exceed the system's limit for receive buffers, given the
        // privilege. The result is not checked: without it the socket works with its default size.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // The address stays zero, which is INADDR_ANY, so broadcasts and joined multicast groups
        // arrive besides packets to the peer's own address.
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return;
        }
        if (prepare) {
            prepare(fd);
        }
        result = fd;
    });
    return result;
}

} // namespace

int PeerNamespace::openUdpSocket(int port, const std::vector<std::string>& groups) const {
    return udpSocketIn(m_name, port, [&](int fd) {
        for (auto& g : groups) {
            ip_mreqn m;
            memset(&m, 0, sizeof(m));
            inet_pton(AF_INET, g.c_str(), &m.imr_multiaddr);
            // Interface indexes belong to a namespace, so the lookup has to happen in here. Naming
            // the interface joins the group there instead of leaving the choice to the routing
            // table.
            m.imr_ifindex = if_nametoindex(m_peerIf.c_str());
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
        }
    });
}

int PeerNamespace::openPacketSocket() const {
    int result = -1;
    runInNamespace(m_name, [&]() {
        // Raw packets come with their Ethernet header, and ETH_P_ALL includes the frames the peer
        // itself sends.
        int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
        if (fd < 0) {
            return;
        }
        int size = 8 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        sockaddr_ll a;
        memset(&a, 0, sizeof(a));
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ALL);
        a.sll_ifindex = static_cast<int>(if_nametoindex(m_peerIf.c_str()));
        // Index 0 would mean every interface to bind, so an unknown name has to be refused before
        // it.
        if (a.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return;
        }
        result = fd;
    });
    return result;
}

NamespaceLan::NamespaceLan(int subnet, const std::string& tag) : m_subnet(subnet) {
    static std::atomic<int> counter{ 0 };
    RemoveStaleNamespaces();
    // The tag follows the process id directly and must not start with a digit, or
    // RemoveStaleNamespaces() would read a wrong id from the name.
    m_prefix = "zuvt-" + std::to_string(getpid()) + tag + std::to_string(counter++);
    m_hub = m_prefix + "-hub";
    // The bridge stands in for a switch. With snooping off it floods multicast to all its ports,
    // whether or not a member's join was noticed.
    m_ok = IpBatch({}, { "netns add " + m_hub }) &&
           IpBatch({ "-n", m_hub }, { "link set lo up", "link add br0 type bridge mcast_snooping 0",
                                      "addr add " + hubAddress() + "/24 brd + dev br0", "link set br0 up" });
}

NamespaceLan::~NamespaceLan() {
    std::vector<std::string> lines;
    // Deleting a member's namespace destroys its eth0 and thereby the bridge port at the other
    // end.
    for (const auto& m : m_members) {
        lines.push_back("netns del " + m);
    }
    lines.push_back("netns del " + m_hub);
    IpBatch({}, lines, true);
}

std::string NamespaceLan::hubAddress() const {
    return "10.99." + std::to_string(m_subnet) + ".254";
}

// Members count from 1, so member 3 of subnet 7 is 10.99.7.3. The hub has .254, which leaves
// numbers up to 253.
std::string NamespaceLan::memberAddress(int n) const {
    return "10.99." + std::to_string(m_subnet) + "." + std::to_string(n);
}

std::string NamespaceLan::addMember() {
    const int n = (int)m_members.size() + 1;
    const std::string name = m_prefix + "-m" + std::to_string(n);
    const std::string port = "port" + std::to_string(n);
    // Recorded before anything is created, so that the destructor also removes a member whose
    // setup failed half way. Such a member keeps its number, and the next one gets a new name and
    // address.
    m_members.push_back(name);
    bool ok = m_ok && IpBatch({}, { "netns add " + name }) &&
              IpBatch({ "-n", m_hub }, { "link add " + port + " type veth peer name eth0 netns " + name,
                                         "link set " + port + " master br0 up" }) &&
              IpBatch({ "-n", name }, { "link set lo up", "addr add " + memberAddress(n) + "/24 brd + dev eth0",
                                        "link set eth0 up" }) &&
              waitUntilRunning(name, "eth0");
    // An empty name tells the caller that the member cannot be used.
    return ok ? name : "";
}

int NamespaceLan::openHubSocket(int port) const {
    return udpSocketIn(m_hub, port, nullptr);
}

// Returns once nothing has arrived for idleMs. Each datagram starts that wait anew, so steady
// traffic keeps the call going.
std::vector<std::string> ReceiveAll(int fd, int idleMs) {
    std::vector<std::string> out;
    char buffer[2048];
    while (true) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // Zero is an empty datagram, not an end of stream, and is kept as an empty string.
        // Datagrams above 2048 bytes are cut to the buffer.
        if (n >= 0) {
            out.emplace_back(buffer, n);
            continue;
        }
        pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, idleMs) <= 0) {
            return out;
        }
    }
}

// Sends a marker to the socket's own address and returns what was queued ahead of it, which avoids
// an idle wait. The marker leaves from the calling thread's namespace, so the address must be
// reachable from there and fd bound to that port.
std::vector<std::string> ReceiveUntilMarker(int fd, const std::string& address, int port,
                                            std::chrono::milliseconds timeout) {
    static std::atomic<unsigned> count{ 0 };
    // Unique to each call, so a marker that arrives late after a time-out does not end the next
    // call; it shows up there as an ordinary datagram.
    const std::string marker = "zuvtest marker " + std::to_string(getpid()) + " " + std::to_string(++count);
    std::vector<std::string> out;
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool sent = tx >= 0 && inet_pton(AF_INET, address.c_str(), &to.sin_addr) == 1 &&
                      sendto(tx, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                          static_cast<ssize_t>(marker.size());
    if (tx >= 0) {
        close(tx);
    }
    if (!sent) {
        ADD_FAILURE() << "the marker could not be sent to " << address << ":" << port;
        return out;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (true) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n >= 0) {
            if (std::string(buffer, n) == marker) {
                return out;
            }
            out.emplace_back(buffer, n);
            continue;
        }
        // Worked out again each round, so the time-out covers the whole call and not each wait.
        // What is already queued is still read after the deadline, as recv comes first.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p = { fd, POLLIN, 0 };
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) < 0) {
            ADD_FAILURE() << "the marker did not arrive at " << address << ":" << port;
            return out;
        }
    }
}

// The prefix is put directly before "ip", so it must be empty or end in a space. Gives -1 when the
// command's output cannot be parsed or lacks the counter; direction is a key of ip's JSON, rx or
// tx.
long InterfacePackets(const std::string& prefix, const std::string& ifname, const std::string& direction) {
    // sysfs shows the namespace that mounted it, so ask ip instead.
    std::string command = prefix + "ip -s -j link show dev " + ifname;
    FILE* p = popen(command.c_str(), "re");
    if (!p) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) {
        text.append(buffer, n);
    }
    pclose(p);
    Json::Value value;
    if (!LoadJsonFromString(text, value) || !value.isArray() || value.empty()) {
        return -1;
    }
    const Json::Value& packets = value[0]["stats64"][direction]["packets"];
    // A misspelt direction yields a null value, which is not numeric and so gives -1.
    return packets.isNumeric() ? packets.asInt64() : -1;
}

long PacketsDroppedForOthers(const std::string& prefix) {
    // Two "Ip:" lines: the field names, then their values.
    std::istringstream snmp(CommandOutput(prefix + "cat /proc/net/snmp"));
    std::vector<std::vector<std::string>> ip;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Ip:", 0) == 0) {
            std::istringstream fields(line);
            ip.emplace_back(std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>());
        }
    }
    // Both lines begin with the word "Ip:", so a name and its value have the same index. Any other
    // shape gives -1 rather than a number from the wrong column.
    if (ip.size() != 2 || ip[0].size() != ip[1].size()) {
        return -1;
    }
    for (size_t i = 0; i < ip[0].size(); ++i) {
        // Counts datagrams dropped because their destination address was not valid for this host.
        if (ip[0][i] == "InAddrErrors") {
            return atol(ip[1][i].c_str());
        }
    }
    return -1;
}

} // namespace zuvtest
