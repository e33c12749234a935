#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "SystemHandles.h"

// A command-socket client as the daemon answers it: the address its socket
// was bound to and, for an address in the file system, the socket file that
// was there when its request came (device and inode). Its key tells the
// clients apart: a socket that binds the path of another, gone or still
// open after its path was removed, is another client, and never gets what
// was meant for the first.
class ClientAddress {
public:
    ClientAddress(const sockaddr_un& address, socklen_t length);
    // From key().
    explicit ClientAddress(std::string key);

    // A sender that did not bind its socket has no address to answer.
    bool answerable() const noexcept;
    // Bound to a path, not to an abstract name.
    bool inFileSystem() const noexcept;
    // The address as received.
    std::string_view bytes() const noexcept;
    sockaddr_un sockaddr() const noexcept;
    socklen_t length() const noexcept { return (socklen_t)bytes().size(); }
    // The path of an address in the file system; empty otherwise.
    std::string path() const;
    // Its path, or "@" and its abstract name (which may hold any byte, NULs
    // included: the logger escapes them), or "(unbound)".
    std::string name() const;

    // The socket file found at the path when the request came.
    void setSocketFile(uint64_t device, uint64_t inode);
    uint64_t device() const noexcept;
    uint64_t inode() const noexcept;

    const std::string& key() const noexcept { return m_key; }

private:
    // The socket file's device and inode (zero for an abstract name), then
    // the address.
    std::string m_key;
};

// Why a sender is not answered. A reply goes only where the sender itself
// could send: to a socket (never through a link, which the daemon, as
// root, could follow where the sender may not write), of the sending user,
// and never to the daemon's own socket, which would answer itself.
enum class SenderRefusal {
    None,
    Gone,         // nothing at its address any more
    Link,         // its address is a symbolic link
    NotASocket,   // something else is at its address
    OtherUser,    // the socket there is another user's, the sender may not write to it
    DaemonSocket, // its address leads to the daemon's own socket
};

struct SocketFile {
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Looks at what is at the sender's address as its request comes: records
// the socket file in `client`, or says why the sender is not answered.
// `sender` is the credentials the datagram came with (null when none came).
SenderRefusal CheckSender(ClientAddress& client, const struct ucred* sender, const SocketFile& daemon);
// The reason, for the log.
const char* RefusalReason(SenderRefusal refusal);

// The client's address as a reply is sent to it: an abstract name as it is;
// for a path, the socket file recorded for the client, reached through a
// descriptor of its own, so that whatever is put at the path meanwhile (a
// link, another socket) is never where the reply goes.
class ReachableAddress {
public:
    enum class Result {
        Ready,
        Busy, // no descriptor for it now: again later
        Gone  // the client's socket file is no longer at its path
    };
    Result Open(const ClientAddress& client);
    const struct sockaddr* address() const noexcept { return reinterpret_cast<const struct sockaddr*>(&m_address); }
    socklen_t length() const noexcept { return m_length; }

private:
    FileDescriptor m_file;
    sockaddr_un m_address{};
    socklen_t m_length = 0;
};
