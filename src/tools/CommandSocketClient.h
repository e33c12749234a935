#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "SystemHandles.h"

// The client end of the daemon's command socket, as the command-line utility
// uses it: a datagram socket bound to a path of its own in the daemon's run
// directory (the daemon can only answer a bound sender), which it makes if
// it is not there (world-writable and sticky, as the daemon makes it). Each
// client binds a fresh path, so clients run at the same time never take
// each other's replies or remove each other's sockets; the path goes with
// the client.
// Its requests go to the daemon's socket without connecting to it, so that
// the daemon answers from a socket of its own for this client, which no
// other client's unread replies can fill.
class CommandSocketClient {
public:
    // Bytes of a reply that are kept; a longer datagram is cut.
    static constexpr size_t MAX_REPLY = 255;
    // How long a request waits for its reply.
    static constexpr std::chrono::milliseconds REPLY_WAIT{ 2000 };

    CommandSocketClient() = default;
    ~CommandSocketClient() { Close(); }
    CommandSocketClient(const CommandSocketClient&) = delete;
    CommandSocketClient& operator=(const CommandSocketClient&) = delete;

    // Creates the socket, the run directory and the /tmp link, and binds the
    // socket. A failure is printed with perror ("zuv client socket", "zuv
    // client bind"); requests then get no reply. True when bound.
    bool Open();
    // Sends the request as one datagram (an empty request is an empty
    // datagram) and waits for the reply datagram, the send and the reply
    // within the wait together. An empty datagram is a reply, an empty
    // text: the daemon answers so the requests it has no text for. Nothing
    // when no reply came, when the daemon took no request (its queue full),
    // when its socket is not there or when a signal cut the wait short.
    std::optional<std::string> Send(const std::string& request, std::chrono::milliseconds wait = REPLY_WAIT);
    // Closes the socket and removes its path (only this client's).
    void Close();
    // Why the last Send brought no reply, for the user.
    const std::string& error() const noexcept { return m_error; }
    // The last Send's request reached the daemon's socket.
    bool delivered() const noexcept { return m_delivered; }

    // The daemon's socket as it is now (its inode), or nothing when there is
    // none; to tell later whether the daemon has gone.
    static std::optional<unsigned long> DaemonSocketId();
    // Waits up to the limit for the daemon that had the socket `before` to
    // be gone: its socket removed, replaced (a restart) or no longer read.
    static bool WaitForDaemonGone(std::optional<unsigned long> before, std::chrono::milliseconds limit);

    // The bound path; empty when not bound.
    const std::string& path() const noexcept { return m_path; }

private:
    FileDescriptor m_fd;
    std::string m_path;
    std::string m_error;
    bool m_delivered = false;
};
