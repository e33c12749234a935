// The command socket's replies on their way to real client sockets in this
// process, the test standing in for the main loop: it takes the wakes, sends
// what is due and reads for the clients.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandReplies.h"
#include "PresetOutcome.h"
#include "SystemHandles.h"
#include "common.h"
#include "support/ScopedState.h"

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

FileDescriptor boundSocket(const sockaddr_un& address, socklen_t length) {
    FileDescriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0) << strerror(errno);
    return fd;
}

// A client that is not connected to the daemon's socket: its queue takes
// only a few datagrams until it reads.
struct Client {
    explicit Client(const std::string& name) :
        address(abstractAddress(name, length)),
        fd(boundSocket(address, length)) {}
    ClientAddress client() const { return ClientAddress(address, length); }
    void readWhatCame() {
        char buffer[2048];
        ssize_t n;
        while ((n = recv(fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
            got.emplace_back(buffer, (size_t)n);
        }
    }

    socklen_t length = 0;
    sockaddr_un address;
    FileDescriptor fd;
    std::vector<std::string> got;
};

struct Daemon {
    Daemon() : address(abstractAddress("daemon", length)), fd(boundSocket(address, length)) {}

    socklen_t length = 0;
    sockaddr_un address;
    FileDescriptor fd;
};

// The main loop, with the readers given reading what comes, until `done`
// or the deadline: a refused reply waits at most a few hundred milliseconds
// for the next look at it, so that a wake or a look lost shows as a reply
// missing at the deadline.
bool pump(CommandReplies& replies, std::vector<Client*> readers, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> ready = { { replies.WakeDescriptor(), POLLIN, 0 } };
        for (const Client* c : readers) {
            ready.push_back({ c->fd.get(), POLLIN, 0 });
        }
        poll(ready.data(), ready.size(), (int)std::clamp<int64_t>(replies.UntilDueMS(), 0, 100));
        for (Client* c : readers) {
            c->readWhatCame();
        }
        replies.TakeWakes();
        replies.SendDue();
    }
    return done();
}

std::string reply(int client, int n) {
    return "r" + std::to_string(client) + "-" + std::to_string(n) + "\n";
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
    Daemon daemon;
    CommandReplies replies(daemon.fd.get(), 2);
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Client*> readers;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<Client>("client-" + std::to_string(i)));
        readers.push_back(clients.back().get());
    }
    for (int n = 0; n < EACH; ++n) {
        for (int i = 0; i < CLIENTS; ++i) {
            replies.Reply(reply(i, n), {}, "w", clients[i]->client());
        }
    }
    ASSERT_GT(replies.WaitingClients(), 0u) << "the clients' queues refused some";

    pump(replies, readers, [&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->got.size() >= EACH; });
    });
    for (int i = 0; i < CLIENTS; ++i) {
        std::vector<std::string> expected;
        for (int n = 0; n < EACH; ++n) {
            expected.push_back(reply(i, n));
        }
        EXPECT_EQ(clients[i]->got, expected) << "client " << i;
    }
    EXPECT_EQ(replies.WaitingClients(), 0u);
    EXPECT_EQ(replies.WaitingBytes(), 0u);
}

// When what waits for all clients reaches its bound, those whose queues
// refuse their replies are dropped, the one holding the most first; a
// client whose replies wait behind a preset's outcome holds more than any
// of them, but it reads, and keeps every reply.
TEST(CommandReplies, AtTheBoundClientsThatDoNotReadAreDroppedBeforeOneWaitingForAPreset) {
    constexpr int SILENT = 60;
    constexpr int EACH = 30;
    constexpr int BEHIND_PRESET = 60;
    // Each reply keeps its request's word, for the log: a long one weighs.
    const std::string word(4000, 'w');
    Daemon daemon;
    CommandReplies replies(daemon.fd.get(), 64);

    Client reader("reader");
    auto outcome = std::make_shared<PresetOutcome>(1);
    const auto presetText = [](int, const PresetOutcome& o) { return std::string(o.Decided() ? "ran\n" : "?\n"); };
    replies.Reply("", DeferredReply{ 2, outcome, presetText }, "t", reader.client());
    for (int n = 0; n < BEHIND_PRESET; ++n) {
        replies.Reply(reply(0, n), {}, word, reader.client());
    }
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < SILENT; ++i) {
        silent.push_back(std::make_unique<Client>("silent-" + std::to_string(i)));
        for (int n = 0; n < EACH; ++n) {
            replies.Reply(reply(i + 1, n), {}, word, silent.back()->client());
        }
    }
    EXPECT_LE(replies.WaitingBytes(), CommandReplies::MAX_WAITING_BYTES);
    EXPECT_LT(replies.WaitingClients(), (size_t)SILENT + 1) << "the bound was reached";

    outcome->Ran();
    std::vector<std::string> expected = { "ran\n" };
    for (int n = 0; n < BEHIND_PRESET; ++n) {
        expected.push_back(reply(0, n));
    }
    pump(replies, { &reader }, [&] { return reader.got.size() >= expected.size(); });
    EXPECT_EQ(reader.got, expected);
}

namespace {

// Offers one more reply of those waiting for the client, once its queue has
// room again (the wake), and says whether it was taken.
bool oneMoreTaken(CommandReplies& replies) {
    const std::size_t before = replies.WaitingBytes();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (replies.WaitingBytes() >= before && std::chrono::steady_clock::now() < deadline) {
        pollfd wake{ replies.WakeDescriptor(), POLLIN, 0 };
        poll(&wake, 1, 100);
        replies.TakeWakes();
        replies.SendDue();
    }
    return replies.WaitingBytes() < before;
}

// Room for this many descriptors more than the process holds now.
bool roomForDescriptors(rlim_t more) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = more + 64;
    if (limit.rlim_cur >= wanted) {
        return true;
    }
    limit.rlim_cur = wanted;
    limit.rlim_max = std::max(limit.rlim_max, wanted);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace

// A client that reads, however slowly, is not what fills the bound: when
// what waits for all clients reaches it, those that have taken nothing
// since their queues refused go first, even though each holds less than
// the slow reader, which keeps every reply.
TEST(CommandReplies, AtTheBoundClientsThatTakeNothingAreDroppedBeforeASlowReader) {
    constexpr int SLOW_EACH = 30;
    constexpr int SILENT = 300;
    constexpr int SILENT_EACH = 15;
    const std::string word(4000, 'w');
    ASSERT_TRUE(roomForDescriptors(SILENT + 80));
    zuvtest::LogCapture log;
    Daemon daemon;
    CommandReplies replies(daemon.fd.get(), 64);

    Client slow("slow");
    for (int n = 0; n < SLOW_EACH; ++n) {
        replies.Reply(reply(0, n), {}, word, slow.client());
    }
    // It reads one, and takes one more of those waiting.
    char buffer[64];
    ASSERT_GT(recv(slow.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT), 0);
    slow.got.emplace_back("r0-0\n");
    ASSERT_TRUE(oneMoreTaken(replies));

    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < SILENT; ++i) {
        silent.push_back(std::make_unique<Client>("silent-" + std::to_string(i)));
        for (int n = 0; n < SILENT_EACH; ++n) {
            replies.Reply(reply(i + 1, n), {}, word, silent.back()->client());
        }
    }
    EXPECT_LE(replies.WaitingBytes(), CommandReplies::MAX_WAITING_BYTES);
    EXPECT_LT(replies.WaitingClients(), (size_t)SILENT + 1) << "the bound was reached";

    pump(replies, { &slow }, [&] { return slow.got.size() >= SLOW_EACH; });
    std::vector<std::string> expected;
    for (int n = 0; n < SLOW_EACH; ++n) {
        expected.push_back(reply(0, n));
    }
    EXPECT_EQ(slow.got, expected);
}

namespace {

// When the log line was written, in milliseconds of its day's clock (the
// test runs within a day or two of lines).
int64_t lineTimeMS(const std::string& line) {
    int year, month, day, hour, minute, second, ms;
    if (sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &year, &month, &day, &hour, &minute, &second, &ms) != 7) {
        return -1;
    }
    return (((int64_t)day * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
}

// Whether any two of the times are less than a minute apart.
bool withinAMinute(std::vector<int64_t> times) {
    std::sort(times.begin(), times.end());
    for (std::size_t i = 1; i < times.size(); ++i) {
        // The log's clock is not the one the daemon counts the minute by.
        if (times[i] - times[i - 1] < 59000) {
            return true;
        }
    }
    return false;
}

} // namespace

// More clients are dropped at the bound than the daemon remembers as
// dropped, and all ask again as much, at once: each is named at most once
// a minute, and those beyond what it remembers are told together, in one
// line a minute.
TEST(CommandReplies, ADropIsToldOnceAMinuteHoweverManyClients) {
    constexpr int CLIENTS = 5500;
    // As many as a client's queue takes: the first round fills the queues,
    // the second waits in the daemon until the clients are dropped, the
    // third asks again.
    constexpr int EACH = 11;
    const std::string word(4000, 'w');
    ASSERT_TRUE(roomForDescriptors(CLIENTS + 80));
    zuvtest::LogCapture log;
    Daemon daemon;
    CommandReplies replies(daemon.fd.get(), 64);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<Client>("c" + std::to_string(i)));
    }
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < CLIENTS; ++i) {
            for (int n = 0; n < EACH; ++n) {
                replies.Reply(reply(i, round * EACH + n), {}, word, clients[i]->client());
            }
        }
    }

    const std::regex named("Command socket client @zuvtest-[0-9]+-(c[0-9]+) ");
    std::map<std::string, std::vector<int64_t>> namedAt;
    std::vector<int64_t> summariesAt;
    for (const std::string& line : split(log.text(), '\n')) {
        std::smatch m;
        if (std::regex_search(line, m, named)) {
            namedAt[m[1]].push_back(lineTimeMS(line));
        } else if (line.find("more command socket clients") != std::string::npos) {
            summariesAt.push_back(lineTimeMS(line));
        }
    }
    EXPECT_GT(namedAt.size(), 4000u) << "clients were dropped";
    const auto again =
        std::count_if(namedAt.begin(), namedAt.end(), [](const auto& n) { return withinAMinute(n.second); });
    EXPECT_EQ(again, 0) << "clients named again within a minute";
    EXPECT_FALSE(summariesAt.empty()) << "the drops beyond those named were told";
    EXPECT_FALSE(withinAMinute(summariesAt)) << summariesAt.size() << " lines";
}
