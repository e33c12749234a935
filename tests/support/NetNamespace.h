#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zuvtest {

// Moves the calling process into a network namespace of its own with only
// the loopback interface, up. Must run before the process starts threads,
// so that every later thread and child shares the namespace. False with the
// reason when the process may not (for example without root).
bool EnterPrivateNetNamespace(std::string& why);

// Runs a shell command; true when it exits 0. Output goes to the test log.
bool Shell(const std::string& command);

// A named peer namespace joined to the current namespace by a veth pair:
// localIf (in the current namespace) has localAddress, peerIf (in the peer)
// has peerAddress, both /24. Names are unique per process and use; the
// destructor deletes the namespace, which removes the pair.
class PeerNamespace {
public:
    // subnet is the third byte of 10.99.<subnet>.0/24.
    explicit PeerNamespace(int subnet);
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    bool ok() const noexcept { return m_ok; }
    const std::string& name() const noexcept { return m_name; }
    const std::string& localIf() const noexcept { return m_localIf; }
    const std::string& peerIf() const noexcept { return m_peerIf; }
    const std::string& localAddress() const noexcept { return m_localAddress; }
    const std::string& peerAddress() const noexcept { return m_peerAddress; }

    // The command prefixed to run inside the peer namespace.
    std::string exec(const std::string& command) const;

    // A non-blocking UDP socket inside the peer namespace bound to the port
    // (joined to the multicast groups given), with a large receive buffer;
    // -1 on failure. The caller closes it.
    int openUdpSocket(int port, const std::vector<std::string>& groups = {}) const;
    // A non-blocking packet socket inside the peer namespace that takes
    // every Ethernet frame on the peer's interface, whatever its type or
    // destination, with a large receive buffer; -1 on failure. The caller
    // closes it.
    int openPacketSocket() const;

private:
    bool m_ok = false;
    std::string m_name;
    std::string m_localIf;
    std::string m_peerIf;
    std::string m_localAddress;
    std::string m_peerAddress;
};

// Namespaces on one Ethernet segment: a hub namespace holds a bridge (with
// its own address 10.99.<subnet>.254) and each member namespace is joined
// to it by a veth pair whose member end is "eth0" with 10.99.<subnet>.<n>.
// Multicast and broadcast reach every member. Names carry the process id
// and the tag, so runs of other branches never collide; the destructor
// deletes every namespace.
class NamespaceLan {
public:
    NamespaceLan(int subnet, const std::string& tag);
    ~NamespaceLan();
    NamespaceLan(const NamespaceLan&) = delete;
    NamespaceLan& operator=(const NamespaceLan&) = delete;

    // A new member; its namespace name, or empty on failure.
    std::string addMember();
    bool ok() const noexcept { return m_ok; }
    const std::string& hub() const noexcept { return m_hub; }
    std::string hubAddress() const;
    // The address of the n-th member (1-based, in the order added).
    std::string memberAddress(int n) const;
    // A non-blocking UDP socket in the hub namespace bound to the port, as
    // PeerNamespace::openUdpSocket; -1 on failure.
    int openHubSocket(int port) const;

private:
    bool m_ok = false;
    int m_subnet;
    std::string m_prefix;
    std::string m_hub;
    std::vector<std::string> m_members;
};

// Joins the network namespaces of two running processes (each in a
// namespace of its own) by a veth pair: addressA/24 in the first, addressB/24
// in the second, both up. The pair goes away with either namespace; nothing
// is added to the current one.
bool JoinProcessNamespaces(pid_t a, pid_t b, const std::string& addressA, const std::string& addressB);

// Every datagram waiting on the socket, waiting up to idleMs for more after
// each one (so the caller gets what a burst sent).
std::vector<std::string> ReceiveAll(int fd, int idleMs = 300);

// Every datagram that reached the socket before a marker datagram this
// process sends now to address:port, an address at which the socket
// receives: what a sender finished before the call is read whole, without
// waiting out an idle period. A marker that does not arrive within the
// time-out fails the test. The marker leaves the same way as the sender's
// datagrams (a veth pair delivers in order).
std::vector<std::string> ReceiveUntilMarker(int fd, const std::string& address, int port,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Packets the interface received ("rx") or sent ("tx"); prefix is empty for
// the current namespace or a PeerNamespace::exec("") prefix.
long InterfacePackets(const std::string& prefix, const std::string& ifname, const std::string& direction);

// Packets a namespace dropped because they were for an address it does not
// have (it forwards nothing, and answers them with nothing: a network of
// switched-off devices, seen from a namespace that routes through it); -1
// when unknown. prefix as for InterfacePackets.
long PacketsDroppedForOthers(const std::string& prefix);

} // namespace zuvtest
