/*
 * Turns the kernel's link and IPv4 address notifications into callbacks. Init opens and binds a
 * netlink socket and hands it to the reactor; when it is readable, ReadSocket drains it and passes
 * each datagram to HandleMessages, which picks out the relevant messages and calls callCallbacks.
 * The callback table has its own lock, so callbacks can be registered or removed from other
 * threads while events are delivered.
 */
#include "NetworkMonitor.h"

#include <cstring>
#include <vector>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "ExceptionBoundary.h"
#include "log.h"

NetworkMonitor NetworkMonitor::INSTANCE;

NetworkMonitor::~NetworkMonitor() {
    if (m_socket >= 0) {
        close(m_socket);
    }
}

void NetworkMonitor::Init(Reactor& reactor) {
    // A repeated Init keeps the open socket and only adds its reader to the given reactor.
    if (m_socket >= 0) {
        reactor.addReader(m_socket, [this](int) { return ReadSocket(); });
        return;
    }
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        LogWarn(VB_GENERAL, "Could not create NETLINK socket.\n");
        return;
    }
    sockaddr_nl addr;
    memset(&addr, 0, sizeof(addr));
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = getpid();
    // Subscribes to link changes and IPv4 addresses only; IPv6 address events are not requested.
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        LogWarn(VB_GENERAL, "Could not bind NETLINK socket.\n");
        close(fd);
        return;
    }
    m_socket = fd;
    reactor.addReader(m_socket, [this](int) { return ReadSocket(); });
}

int NetworkMonitor::registerCallback(CallbackFunction callback) {
    std::lock_guard<std::mutex> l(m_lock);
    int id = m_nextId++;
    m_callbacks[id] = std::move(callback);
    return id;
}

void NetworkMonitor::removeCallback(int id) {
    std::lock_guard<std::mutex> l(m_lock);
    m_callbacks.erase(id);
}

void NetworkMonitor::callCallbacks(NetEventType type, int value, const std::string& interface) {
    // Called outside the lock so a callback may register or remove callbacks.
    std::map<int, CallbackFunction> callbacks;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // The copy fixes who is called for this event: a callback removed meanwhile can still run
        // once more, and one added meanwhile waits for the next event. Whatever a callback
        // captures must therefore outlive a pass already under way.
        callbacks = m_callbacks;
    }
    for (auto& entry : callbacks) {
        // Named apart: clang before 16 cannot capture structured bindings.
        const int id = entry.first;
        CallbackFunction& cb = entry.second;
        CatchAndLog(
            VB_GENERAL, [&] { return "Network callback " + std::to_string(id) + " failed"; },
            [&] { cb(type, value, interface); });
    }
}

static std::string InterfaceName(int index) {
    char name[IF_NAMESIZE + 1] = { 0 };
    // The index may have no name any more, as when the interface has just been removed; callbacks
    // then get an empty string.
    if (if_indextoname(index, name) == nullptr) {
        return std::string();
    }
    return name;
}

void NetworkMonitor::HandleMessages(const uint8_t* data, size_t length) {
    size_t offset = 0;
    // The offset never passes the length, so this unsigned subtraction cannot wrap around.
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr hdr;
        // Headers and payloads are copied out because the byte buffer promises no alignment for
        // these structures.
        memcpy(&hdr, data + offset, sizeof(hdr));
        // A length shorter than its own header or longer than the remaining bytes makes the rest
        // of the datagram unreadable, so the walk stops.
        if (hdr.nlmsg_len < sizeof(nlmsghdr) || hdr.nlmsg_len > length - offset) {
            return;
        }
        const uint8_t* payload = data + offset + NLMSG_HDRLEN;
        size_t payloadLen = hdr.nlmsg_len - NLMSG_HDRLEN;
        switch (hdr.nlmsg_type) {
        case NLMSG_ERROR:
        case NLMSG_DONE:
            return;
        case RTM_NEWLINK:
        case RTM_DELLINK:
            if (payloadLen >= sizeof(ifinfomsg)) {
                ifinfomsg info;
                memcpy(&info, payload, sizeof(info));
                // The kernel also sends RTM_NEWLINK when an existing interface changes state, so
                // this value is what tells up from down.
                int running = (info.ifi_flags & IFF_RUNNING) ? 1 : 0;
                callCallbacks(hdr.nlmsg_type == RTM_NEWLINK ? NetEventType::NEW_LINK : NetEventType::DEL_LINK, running,
                              InterfaceName(info.ifi_index));
            }
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            if (payloadLen >= sizeof(ifaddrmsg)) {
                ifaddrmsg info;
                memcpy(&info, payload, sizeof(info));
                if (info.ifa_family == AF_INET) {
                    bool added = hdr.nlmsg_type == RTM_NEWADDR;
                    callCallbacks(added ? NetEventType::NEW_ADDR : NetEventType::DEL_ADDR, added ? 1 : 0,
                                  InterfaceName(info.ifa_index));
                }
            }
            break;
        default:
            break;
        }
        // Messages start on 4-byte boundaries: one of 33 bytes is followed by the next at 36. The
        // last may lack its padding, hence the check before advancing.
        size_t step = NLMSG_ALIGN(hdr.nlmsg_len);
        if (step >= length - offset) {
            return;
        }
        offset += step;
    }
}

bool NetworkMonitor::ReadSocket() {
    std::vector<uint8_t> buffer(4096);
    while (true) {
        ssize_t len = recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // An empty non-blocking socket returns -1, which is the normal way out of the loop.
        if (len <= 0) {
            break;
        }
        CatchAndLog(VB_GENERAL, "Could not handle NETLINK message",
                    [&] { HandleMessages(buffer.data(), static_cast<size_t>(len)); });
    }
    return false;
}
