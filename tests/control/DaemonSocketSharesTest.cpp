// What clients connected to the daemon's socket may leave unread there:
// real sockets of this process, a "daemon" socket and clients connected to
// it, the kernel's list of them asked as the daemon asks it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "DaemonSocketShares.h"
#include "SystemHandles.h"

namespace {

sockaddr_un testAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string unique = "zuvtest-shares-" + std::to_string(getpid()) + "-" + name;
    memcpy(address.sun_path + 1, unique.data(), unique.size());
    length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + unique.size());
    return address;
}

struct Socket {
    explicit Socket(const std::string& name) : address(testAddress(name, length)) {
        fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0) << strerror(errno);
    }
    ClientAddress client() const { return ClientAddress(address, length); }
    void connectTo(const Socket& other) {
        EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&other.address), other.length), 0)
            << strerror(errno);
    }
    void readAll() {
        char buffer[256];
        while (recv(fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
        }
    }

    socklen_t length = 0;
    sockaddr_un address;
    FileDescriptor fd;
};

// Offers the client a reply as the daemon does: sent when it may take it.
bool offer(DaemonSocketShares& shares, const Socket& daemon, const Socket& to, const std::string& reply) {
    if (!shares.MayTake(to.client())) {
        return false;
    }
    EXPECT_EQ(sendto(daemon.fd.get(), reply.data(), reply.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to.address), to.length),
              (ssize_t)reply.size())
        << strerror(errno);
    shares.Sent(to.client(), reply.size());
    return true;
}

// Offers the reply until the client may take it, as the daemon offers a
// refused one again, for at most a second; whether it went.
bool offerUntilTaken(DaemonSocketShares& shares, const Socket& daemon, const Socket& to, const std::string& reply) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!offer(shares, daemon, to, reply)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        poll(nullptr, 0, 1);
    }
    return true;
}

} // namespace

// A client connected to the daemon's socket that never reads is sent its
// share and no more, whether its replies have a text or none (which the
// kernel's list does not show); one beside it that reads each reply gets
// every one, however many it asks for (at most a look at the kernel's list
// later).
TEST(DaemonSocketShares, AClientThatNeverReadsGetsItsShareOneThatReadsGetsEveryReply) {
    constexpr int ASKED = 3 * DaemonSocketShares::SHARE;
    for (const std::string reply : { "r\n", "" }) {
        SCOPED_TRACE(reply.empty() ? "replies of no text" : "replies with a text");
        Socket daemon("daemon" + std::to_string(reply.size()));
        Socket silent("silent" + std::to_string(reply.size()));
        Socket reader("reader" + std::to_string(reply.size()));
        silent.connectTo(daemon);
        reader.connectTo(daemon);
        DaemonSocketShares shares(daemon.fd.get());
        int silentGot = 0;
        int readerGot = 0;
        for (int n = 0; n < ASKED; ++n) {
            silentGot += offer(shares, daemon, silent, reply) ? 1 : 0;
            readerGot += offerUntilTaken(shares, daemon, reader, "status\n") ? 1 : 0;
            reader.readAll();
        }
        EXPECT_EQ(silentGot, (int)DaemonSocketShares::SHARE);
        EXPECT_EQ(readerGot, ASKED);
        // Once it reads, it is sent replies again.
        silent.readAll();
        EXPECT_TRUE(offer(shares, daemon, silent, reply));
    }
}
