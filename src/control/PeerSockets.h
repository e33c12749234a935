#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A socket connected to one of ours, as the kernel lists it.
struct PeerSocket {
    // Its bound address without the family: a path and its NUL, or an
    // abstract name (a NUL and the name).
    std::string name;
    // The inode of the socket file it is bound to (its low 32 bits, as the
    // kernel lists it); zero for an abstract name.
    uint32_t fileInode = 0;
    // Datagrams wait in its queue, unread.
    bool holdsUnread = false;
};

// The UNIX sockets of this network namespace that are connected to the
// socket whose inode (as fstat gives it for the descriptor) is `socket`,
// from the kernel's socket diagnostics. False when the kernel could not
// list them (no diagnostics for UNIX sockets in this kernel).
//
// A datagram of length zero first in a queue shows as none: the kernel
// gives the length of the first datagram waiting.
bool ListPeerSockets(uint64_t socket, std::vector<PeerSocket>& peers);
