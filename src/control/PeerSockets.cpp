#include "PeerSockets.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SystemHandles.h"

namespace {

// Attributes of one listed socket that concern us.
struct Listed {
    bool peerKnown = false;
    uint32_t peer = 0;
    PeerSocket socket;
};

void readAttributes(const unix_diag_msg* msg, int length, Listed& listed) {
    int left = length - (int)NLMSG_ALIGN(sizeof(*msg));
    for (const rtattr* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        const char* data = static_cast<const char*>(RTA_DATA(a));
        const std::size_t size = RTA_PAYLOAD(a);
        switch (a->rta_type) {
        case UNIX_DIAG_NAME:
            listed.socket.name.assign(data, size);
            break;
        case UNIX_DIAG_VFS:
            if (size >= sizeof(unix_diag_vfs)) {
                unix_diag_vfs vfs;
                memcpy(&vfs, data, sizeof(vfs));
                listed.socket.fileInode = vfs.udiag_vfs_ino;
            }
            break;
        case UNIX_DIAG_PEER:
            if (size >= sizeof(uint32_t)) {
                memcpy(&listed.peer, data, sizeof(uint32_t));
                listed.peerKnown = true;
            }
            break;
        case UNIX_DIAG_RQLEN:
            if (size >= sizeof(unix_diag_rqlen)) {
                unix_diag_rqlen rq;
                memcpy(&rq, data, sizeof(rq));
                listed.socket.holdsUnread = rq.udiag_rqueue > 0;
            }
            break;
        default:
            break;
        }
    }
}

} // namespace

bool ListPeerSockets(uint64_t socket, std::vector<PeerSocket>& peers) {
    peers.clear();
    FileDescriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) {
        return false;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0U;
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
    // The kernel answers at once; the limit only keeps the main loop from
    // a wait that nothing bounds.
    const timeval limit{ 0, 200000 };
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return false;
    }
    // In parts, until it says it is done.
    alignas(nlmsghdr) char buffer[32768];
    for (int parts = 0; parts < 100000; ++parts) {
        ssize_t n = recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= (std::size_t)n;) {
            const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || at + h->nlmsg_len > (std::size_t)n) {
                return false;
            }
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                return false;
            }
            Listed listed;
            readAttributes(static_cast<const unix_diag_msg*>(NLMSG_DATA(h)), (int)(h->nlmsg_len - NLMSG_HDRLEN),
                           listed);
            if (listed.peerKnown && listed.peer == (uint32_t)socket) {
                peers.push_back(std::move(listed.socket));
            }
        }
    }
    return false;
}
