#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "ClientAddress.h"

// What the clients answered from the daemon's own socket leave unread. A
// client whose socket is connected to the daemon's takes datagrams from it
// alone, and the kernel charges each to the daemon's socket until the
// client reads it, without the bound it puts on what one socket may queue
// for another that is not its peer: a client that never reads would take
// the whole of the socket's send buffer, and with it every other client's
// replies. So each client may leave only its share unread: one that has
// that many unread is sent no more until the kernel's list of the sockets
// connected to the daemon's shows that it has read them (asked at most
// every few milliseconds, and only then). Once the daemon's socket has
// nothing unread at all, every share is whole again. A client below its
// share costs a count, no call to the kernel.
//
// A reply of no text first in a client's queue does not show in that list:
// empty replies are counted as read only when nothing else can be left
// unread of what the daemon's socket holds.
//
// Main thread only.
class DaemonSocketShares {
public:
    // Replies one client may leave unread.
    static constexpr unsigned SHARE = 32;

    explicit DaemonSocketShares(int daemonSocket);

    // Before a reply goes from the daemon's socket to the client: false
    // while it leaves its share unread (its own doing: it is asked again
    // later).
    bool MayTake(const ClientAddress& client);
    // After the reply of `length` bytes went.
    void Sent(const ClientAddress& client, std::size_t length);

private:
    struct Share {
        unsigned replies = 0;    // sent since it was last found to have read all
        unsigned empty = 0;      // of them, of no text
        int64_t bytes = 0;       // what they take of the daemon's socket, at most
        uint64_t generation = 0; // counted since the socket last had nothing unread
    };

    int queued() const;
    // The client's count, if it has one; none unread when it was counted
    // before the socket last had nothing unread.
    Share* find(const ClientAddress& client);
    // Asks the kernel which clients hold replies unread.
    void census();

    int m_socket;
    uint64_t m_inode = 0;
    uint64_t m_generation = 0;
    int64_t m_censusAtMS = -1;
    bool m_toldNoCensus = false;
    std::unordered_map<std::string, Share> m_shares; // by client
};
