#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ClientAddress.h"
#include "SystemHandles.h"

// Sockets of the daemon's own that send the command socket's replies: one
// for each client, connected to the client's address. The kernel charges a
// datagram nobody has read yet to the socket that sent it, so what a client
// leaves unread weighs on its own socket alone, and a queue it lets fill
// refuses only its own replies; the daemon's socket goes on answering the
// others. A client whose socket is connected to the daemon's takes datagrams
// from that socket alone: it is answered from the daemon's socket
// (`FromDaemonSocket`), as every client is when no socket can be made (the
// descriptors are used up) or none may be kept, and what such a client
// leaves unread weighs on the daemon's socket (DaemonSocketShares bounds
// it). A socket is connected to the client's socket file itself, as it was
// when the request came (ClientAddress), never through a link.
//
// At most `capacity` sockets are kept; to make room, the one used least
// recently (one that is not watched, if any) is closed, which loses nothing
// it sent: the datagrams stay in the client's queue. A socket whose
// client's queue was full can be watched: the descriptor of the set becomes
// readable once that client has read, or gone.
//
// Main thread only.
class ReplySockets {
public:
    enum class Outcome {
        Sent,
        Full,            // the client's queue (or what it left unread) is full: its own doing
        Busy,            // the system is short of buffers: again later
        TooLong,         // longer than a datagram may be
        Gone,            // nobody takes datagrams at the address any more
        FromDaemonSocket // send it from the daemon's socket
    };

    // `unwatched` is called with a client whose watched socket was closed to
    // make room: no wake will come for it.
    ReplySockets(std::size_t capacity, std::function<void(const ClientAddress&)> unwatched);
    ~ReplySockets();
    ReplySockets(const ReplySockets&) = delete;
    ReplySockets& operator=(const ReplySockets&) = delete;

    // Readable once a watched socket can send again; -1 when the set could
    // not be made (then nothing is watched).
    int WatchDescriptor() const noexcept { return m_watch.get(); }

    // Sends the datagram to the client without waiting; errno's value of a
    // failure goes to `error`.
    Outcome Send(const ClientAddress& client, std::string_view datagram, int& error);
    // Wakes the set once, when the client's socket can take a datagram again.
    // False when the client has no socket of its own to watch.
    bool Watch(const ClientAddress& client);
    // Calls `woken` with each client whose watched socket can send again
    // since the last call; each is watched no more.
    void TakeWoken(const std::function<void(const ClientAddress&)>& woken);

private:
    struct Entry {
        FileDescriptor fd;
        // Connected to the daemon's socket: answered from there.
        bool fromDaemonSocket = false;
        int64_t checkedMS = 0; // when that was found
        bool registered = false;
        bool watched = false;
        uint64_t lastUse = 0;
    };

    Entry* find(const ClientAddress& client);
    // A fresh socket connected to the client, in the table; null with the
    // outcome to report when it is not to have one.
    Entry* connectTo(const ClientAddress& client, Outcome& outcome, int& error);
    void makeRoom();
    void forget(const std::string& key);

    std::size_t m_capacity;
    std::function<void(const ClientAddress&)> m_unwatched;
    FileDescriptor m_watch;
    std::unordered_map<std::string, Entry> m_entries;
    uint64_t m_uses = 0;
};
