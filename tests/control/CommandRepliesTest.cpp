// The command socket's replies on their way to real client sockets in this
// process, the test standing in for the main loop: it takes the wakes, sends
// what is due and reads for the clients.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandReplies.h"
#include "SystemHandles.h"

namespace {

// An abstract address of this process's own.
sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string unique = "zuvtest-" + std::to_string(getpid()) + "-" + name;
    memcpy(address.sun_path + 1, unique.data(), unique.size());
    length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + unique.size());
    return address;
}

struct Client {
    FileDescriptor fd;
    sockaddr_un address{};
    socklen_t length = 0;
    std::vector<std::string> got;
};

Client bound(const std::string& name) {
    Client c;
    c.fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    c.address = abstractAddress(name, c.length);
    EXPECT_EQ(bind(c.fd.get(), reinterpret_cast<const sockaddr*>(&c.address), c.length), 0) << strerror(errno);
    return c;
}

void readWhatCame(Client& c) {
    char buffer[2048];
    ssize_t n;
    while ((n = recv(c.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
        c.got.emplace_back(buffer, (size_t)n);
    }
}

} // namespace

// Each client's queue takes only a few datagrams until it reads, and only
// two sockets of the daemon's own may be open for five clients: each is
// closed to make room for another and made again when its client's turn
// comes. Nothing sent is lost that way, and once the clients read, each
// gets every reply, in the order it asked, and nothing is left waiting.
TEST(CommandReplies, ClientsWhoseSocketsAreClosedToMakeRoomGetEveryReplyInOrder) {
    constexpr int CLIENTS = 5;
    constexpr int EACH = 40;
    socklen_t length = 0;
    const sockaddr_un daemonAddress = abstractAddress("daemon", length);
    FileDescriptor daemon(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_EQ(bind(daemon.get(), reinterpret_cast<const sockaddr*>(&daemonAddress), length), 0);
    CommandReplies replies(daemon.get(), 2);

    std::vector<Client> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(bound("client-" + std::to_string(i)));
    }
    for (int n = 0; n < EACH; ++n) {
        for (int i = 0; i < CLIENTS; ++i) {
            replies.Reply("r" + std::to_string(i) + "-" + std::to_string(n) + "\n", {}, "w",
                          ClientAddress(clients[i].address, clients[i].length));
        }
    }
    ASSERT_GT(replies.WaitingClients(), 0u) << "the clients' queues refused some";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    const auto done = [&] {
        return std::all_of(clients.begin(), clients.end(), [](const Client& c) { return c.got.size() >= EACH; });
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> ready = { { replies.WakeDescriptor(), POLLIN, 0 } };
        for (const Client& c : clients) {
            ready.push_back({ c.fd.get(), POLLIN, 0 });
        }
        poll(ready.data(), ready.size(), (int)std::clamp<int64_t>(replies.UntilDueMS(), 0, 100));
        for (Client& c : clients) {
            readWhatCame(c);
        }
        replies.TakeWakes();
        replies.SendDue();
    }
    for (int i = 0; i < CLIENTS; ++i) {
        std::vector<std::string> expected;
        for (int n = 0; n < EACH; ++n) {
            expected.push_back("r" + std::to_string(i) + "-" + std::to_string(n) + "\n");
        }
        EXPECT_EQ(clients[i].got, expected) << "client " << i;
    }
    EXPECT_EQ(replies.WaitingClients(), 0u);
    EXPECT_EQ(replies.WaitingBytes(), 0u);
}
