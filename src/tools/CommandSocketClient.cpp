#include "CommandSocketClient.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "command.h"

namespace {

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// Fresh names to try: the process id keeps them apart from other clients,
// the counter steps over a file a killed client left with the same id.
constexpr int BIND_TRIES = 100;

} // namespace

bool CommandSocketClient::Open() {
    Close();
    m_fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!m_fd.valid()) {
        perror("zuv client socket");
        return false;
    }
    // As the daemon makes it: every user binds a socket here, none may move
    // another's. One that is there already is left as it is.
    if (mkdir(ZUVD_RUN_DIR, 01777) == 0) {
        chmod(ZUVD_RUN_DIR, 01777);
    }

    bool bound = false;
    std::string path;
    // Only this user (and the daemon, as root) may send to it: the replies
    // come from a socket the daemon makes for the client, so the client
    // cannot take datagrams from the daemon's socket alone.
    const mode_t mask = umask(0077);
    for (int i = 0; i < BIND_TRIES && !bound; ++i) {
        path = std::string(ZUVD_RUN_DIR "/ZUV.") + std::to_string(getpid()) + (i ? "." + std::to_string(i) : "");
        sockaddr_un address = unixAddress(path);
        // Never unlink first: an existing path is another client's.
        bound = bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (!bound && errno != EADDRINUSE) {
            break;
        }
    }
    const int bindError = errno;
    umask(mask);
    errno = bindError;
    if (!bound) {
        perror("zuv client bind");
        return false;
    }
    m_path = path;
    // An existing link is left as it is.
    (void)!symlink(ZUVD_COMMAND_SOCKET, ZUVD_COMMAND_LINK);
    return true;
}

std::optional<std::string> CommandSocketClient::Send(const std::string& request, std::chrono::milliseconds wait) {
    m_error = "no client socket";
    m_delivered = false;
    if (!m_fd.valid()) {
        return std::nullopt;
    }
    // Not connected to the daemon's socket: the daemon answers from a
    // socket it makes for this client, so that what other clients leave
    // unread on its own socket cannot keep the reply from coming.
    sockaddr_un daemon = unixAddress(ZUVD_COMMAND_SOCKET);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The send waits while the daemon's queue is full, within the same
    // limit as the reply: a daemon that takes nothing is given up on.
    const long limitMS = std::max<long>(1, (long)wait.count()); // none would be no limit at all
    const timeval sendLimit{ (time_t)(limitMS / 1000), (suseconds_t)(limitMS % 1000 * 1000) };
    setsockopt(m_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
    if (sendto(m_fd.get(), request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&daemon),
               sizeof(daemon)) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            m_error = "zuvd took no request within " + std::to_string(wait.count()) + " ms (its queue at " +
                      ZUVD_COMMAND_SOCKET + " is full)";
        } else if (errno == EINTR) {
            m_error = "interrupted";
        } else {
            m_error = std::string("zuvd is not running (") + ZUVD_COMMAND_SOCKET + ": " + strerror(errno) + ")";
        }
        return std::nullopt;
    }
    m_delivered = true;
    if (m_path.empty()) {
        return std::nullopt; // unbound: the daemon cannot answer
    }
    char reply[MAX_REPLY];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_error = "no reply from zuvd within " + std::to_string(wait.count()) + " ms";
            return std::nullopt;
        }
        pollfd p{ m_fd.get(), POLLIN, 0 };
        int ready = poll(&p, 1, (int)left.count());
        if (ready < 0) {
            // A signal (the user's interrupt) ends the wait.
            m_error = "interrupted";
            return std::nullopt;
        }
        if (ready == 0) {
            continue; // the deadline check above ends the loop
        }
        // An empty datagram reads as 0 bytes, nothing waiting as EAGAIN.
        ssize_t n = recv(m_fd.get(), reply, sizeof(reply), MSG_DONTWAIT);
        if (n >= 0) {
            m_error.clear();
            return std::string(reply, (size_t)n);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            m_error = std::string("zuvd is not running (") + strerror(errno) + ")";
            return std::nullopt;
        }
    }
}

void CommandSocketClient::Close() {
    m_fd.reset();
    if (!m_path.empty()) {
        unlink(m_path.c_str());
        m_path.clear();
    }
}

std::optional<unsigned long> CommandSocketClient::DaemonSocketId() {
    struct stat st;
    if (stat(ZUVD_COMMAND_SOCKET, &st) != 0) {
        return std::nullopt;
    }
    return (unsigned long)st.st_ino;
}

bool CommandSocketClient::WaitForDaemonGone(std::optional<unsigned long> before, std::chrono::milliseconds limit) {
    if (!before) {
        return false; // there was no daemon to go
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (DaemonSocketId() != before) {
            return true; // removed, or a restarted daemon's own
        }
        // A socket file nobody reads any more refuses a connection.
        FileDescriptor probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un daemon = unixAddress(ZUVD_COMMAND_SOCKET);
        if (probe.valid() && connect(probe.get(), reinterpret_cast<sockaddr*>(&daemon), sizeof(daemon)) != 0 &&
            errno == ECONNREFUSED) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        poll(nullptr, 0, 50);
    }
}
