// Datagrams from a peer namespace reaching the receive handler: what is
// counted for whom, what is refused, and that floods and statistics resets
// from other threads leave the handler sound.
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "MultiSync.h"
#include "common.h"
#include "log.h"
#include "services/commands/CommandTestSupport.h"
#include "settings.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"
#include "sync/SyncTestSupport.h"

using zuvtest::PeerNamespace;
using zuvtest::RecordingCommand;

namespace {

// The length is passed to the string explicitly, because packets contain zero bytes and would
// otherwise be cut at the first. If the builder refuses, the result is an empty string, which
// `send` would pass on as an empty datagram.
std::string builtPacket(size_t (*build)(uint8_t*, size_t, const SyncPacket&), const SyncPacket& p) {
    uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
    size_t n = build(buffer, sizeof(buffer), p);
    return std::string((const char*)buffer, n);
}

std::string syncPacket(int action, int fileType, const std::string& name, uint32_t frame = 0, float seconds = 0) {
    SyncPacket p;
    p.action = (uint8_t)action;
    p.fileType = (uint8_t)fileType;
    p.filename = name;
    p.frameNumber = frame;
    p.secondsElapsed = seconds;
    return builtPacket(BuildSyncPacket, p);
}

std::string commandPacket(const std::string& hosts, const std::string& cmd, const std::vector<std::string>& args) {
    uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
    size_t n = BuildCommandPacket(buffer, sizeof(buffer), CommandPacket{ hosts, cmd, args });
    return std::string((const char*)buffer, n);
}

// The address in the packet is not the one the datagram comes from. The tests still find the ping
// under the peer's real address, so records are keyed by the sender and not by what a ping claims.
std::string pingPacket() {
    PingPacket p;
    p.hostname = "peer";
    p.address[0] = 10;
    uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
    size_t n = BuildPingPacket(buffer, sizeof(buffer), p);
    return std::string((const char*)buffer, n);
}

// Real datagrams travel from a socket in the peer namespace to the receive socket of a `MultiSync`
// in the test. Nothing here reads that socket in the background: each test calls
// `ProcessControlPacket` itself and so decides when packets are handled. A test calls `start`
// first, then sends, then drains and checks the statistics.
class SyncReceiver : public ::testing::Test, public zuvtest::CommandManagerFixture {
protected:
    void SetUp() override {
        // A failed assertion here skips the test body but not `TearDown`, which is why that
        // function checks both `ms` and `tx` before it uses them.
        ASSERT_TRUE(peer.ok());
        tx = peer.openUdpSocket(0);
        ASSERT_GE(tx, 0);
    }
    void TearDown() override {
        if (ms) {
            ms->ShutdownSync();
        }
        if (tx >= 0) {
            close(tx);
        }
    }

    // The mode is set before the object exists, so that construction and `Init` both see it. An
    // assertion that fails in here returns only from this helper; the test records the failure and
    // carries on.
    void start(int mode) {
        SettingsConfig::Instance().mode = mode;
        ms = std::make_unique<MultiSync>();
        ASSERT_TRUE(ms->Init());
    }

    // Sends from the peer to this system's address on the veth pair.
    void send(const std::string& datagram) {
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_port = htons(MULTISYNC_PORT);
        inet_pton(AF_INET, peer.localAddress().c_str(), &to.sin_addr);
        // Success means only that the datagram was handed over, not that it has reached the
        // receive socket. Tests therefore poll or drain before they look at counters.
        ASSERT_EQ(sendto(tx, datagram.data(), datagram.size(), 0, (sockaddr*)&to, sizeof(to)),
                  (ssize_t)datagram.size());
    }

    // Runs the handler until the peer's record has counted `total` packets
    // (all counters together), or 5 s pass.
    Json::Value drainUntil(unsigned total) {
        // `total` is cumulative: a test that has already counted one packet asks for 2 to wait for
        // the next. One call of the handler can read several datagrams, so the record may hold
        // more than `total`. On a timeout the latest record is returned, and the caller's checks
        // then show which counter is behind.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        Json::Value record;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = { ms->GetControlSocket(), POLLIN, 0 };
            // The handler is called even when this wait times out, so it has to return when there
            // is nothing to read, or the deadline would have no effect.
            poll(&p, 1, 50);
            ms->ProcessControlPacket(false);
            record = peerRecord();
            if (counted(record) >= total) {
                break;
            }
        }
        return record;
    }

    // Without a record for the peer this returns a null value, whose members read as 0 and whose
    // list of names is empty. Callers can therefore index it without asking first.
    Json::Value peerRecord() {
        // The result is kept in a local because the loop below refers into it; looping over a
        // member of the temporary would leave the reference dangling.
        const Json::Value stats = ms->GetSyncStats();
        for (const auto& r : stats["systems"]) {
            if (r["sourceIP"].asString() == peer.peerAddress()) {
                return r;
            }
        }
        return Json::Value();
    }

    // Adds up whatever starts with "pkt", errors included, so a counter added later is covered as
    // long as it keeps that prefix and holds a number.
    static unsigned counted(const Json::Value& record) {
        unsigned n = 0;
        for (const auto& key : record.getMemberNames()) {
            if (startsWith(key, "pkt")) {
                n += record[key].asUInt();
            }
        }
        return n;
    }

    // Members are destroyed in reverse order: the receiver goes first, then the peer namespace,
    // and the settings guard last.
    zuvtest::SyncSettingsGuard settings;
    PeerNamespace peer{ 72 };
    int tx = -1;
    std::unique_ptr<MultiSync> ms;
};

} // namespace

TEST_F(SyncReceiver, EachPacketKindIsCountedForItsSource) {
    start(REMOTE_MODE);
    // The command manager takes ownership just below. The raw pointer is kept to ask what was run
    // and is valid only as long as the manager holds the command.
    auto* cmd = new RecordingCommand("Sync Receive Command");
    CommandManager::INSTANCE.addCommand(std::unique_ptr<Command>(cmd));
    // The explicit 7 is needed because the literal contains zero bytes; without it the string
    // would end after the type byte.
    send(std::string("ZUVD\x03\x00\x00", 7));
    send(pingPacket());
    // A data length of 4 covers the name "p", its zero and two data bytes, which makes 11 bytes
    // with the header.
    send(std::string("ZUVD\x05\x04\x00p\x00\x01\x02", 11));
    send(commandPacket("", "Sync Receive Command", { "x" }));
    send(syncPacket(SYNC_PKT_STOP, SYNC_FILE_SEQ, "none.vseq"));
    Json::Value r = drainUntil(5);
    EXPECT_EQ(r["hostname"], "");
    EXPECT_EQ(r["pktBlank"].asInt(), 1);
    EXPECT_EQ(r["pktPing"].asInt(), 1);
    EXPECT_EQ(r["pktPlugin"].asInt(), 1);
    EXPECT_EQ(r["pktZUVCommand"].asInt(), 1);
    EXPECT_EQ(r["pktSyncSeqStop"].asInt(), 1);
    EXPECT_EQ(r["pktError"].asInt(), 0);
    EXPECT_EQ(cmd->waitFor(1), (std::vector<std::string>{ "x" }));
    Json::Value stats = ms->GetSyncStats();
    EXPECT_EQ(stats["masterIP"], peer.peerAddress());
    EXPECT_EQ(stats["masterHostname"], "");
    EXPECT_EQ(r["lastReceiveTime"].asString().size(), 19u);

    // A reset drops the records per source but not the master's address, which is kept apart from
    // them.
    ms->ResetSyncStats();
    EXPECT_EQ(ms->GetSyncStats()["systems"].size(), 0u);
    EXPECT_EQ(ms->GetSyncStats()["masterIP"], peer.peerAddress());
}

TEST_F(SyncReceiver, BadDatagramsAreCountedAsErrorsAndNothingElse) {
    start(REMOTE_MODE);
    // This builds a packet of 1418 bytes, adds 200 and then writes the new data length, 1611
    // (0x064B), into the header. As sent it is consistent; it becomes wrong only when the read
    // cuts it to 1500 bytes and 1493 data bytes are left.
    std::string oversized = syncPacket(SYNC_PKT_SYNC, SYNC_FILE_SEQ, std::string(1400, 'x'));
    oversized += std::string(200, 'y');
    oversized[5] = (char)((oversized.size() - 7) & 0xFF);
    oversized[6] = (char)((oversized.size() - 7) >> 8);
    std::string ping = pingPacket();
    ping[PingPktLayout::VERSION] = 1; // a version 1 ping must be 176 bytes
    std::string unterminated = syncPacket(SYNC_PKT_OPEN, SYNC_FILE_SEQ, "abc");
    unterminated.pop_back();
    // The announced length drops from 14 to 13 along with the removed zero, so the header check
    // passes and the file name itself has to be refused.
    unterminated[5]--;
    // The cases fail at different stages: some at the header, one at the ping's length, some at a
    // field without an end, and two at the file name rule. In the fourth, "abc" is a separate
    // literal because its letters would otherwise be read as more digits of the hex escape.
    const std::string cases[] = {
        "",                                                         // empty
        "ZUV",                                                      // too short
        std::string("ZUVX\x03\x00\x00", 7),                         // wrong magic
        std::string("ZUVD\x01\xFF\xFF", 7) + "abc",                 // huge data length
        syncPacket(0, 0, "a.vseq").substr(0, 20),                   // truncated
        oversized,                                                  // cut to 1500 bytes when read
        ping,                                                       // wrong ping version for its length
        std::string("ZUVD\x00\x00\x00", 7),                         // empty command text
        std::string("ZUVD\x01\x0A\x00", 7) + std::string(10, '\0'), // sync packet without a name
        unterminated,                                               // file name without its zero
        syncPacket(SYNC_PKT_OPEN, SYNC_FILE_SEQ, "../../etc/passwd"),
        syncPacket(SYNC_PKT_START, SYNC_FILE_SEQ, "sub/show.vseq"),
        std::string("ZUVD\x05\x02\x00pp", 9),         // plug-in name without its zero
        std::string("ZUVD\x06\x03\x00\x02\x00x", 10), // command name without its zero
    };
    for (const auto& c : cases) {
        send(c);
    }
    Json::Value r = drainUntil(std::size(cases));
    EXPECT_EQ(r["pktError"].asInt(), (int)std::size(cases)) << r.toStyledString();
    // Together with the line above this shows that each datagram was counted once, as an error,
    // and raised no other counter on its way to being refused.
    EXPECT_EQ(counted(r), std::size(cases)) << r.toStyledString();
    // Several of these were sync packets received in remote mode, yet a refused one must not make
    // its sender the master.
    EXPECT_EQ(ms->GetSyncStats()["masterIP"], "");
}

// A flood of empty datagrams is counted like any bad packet and logged at
// error level only a few times; it is no failed read.
TEST_F(SyncReceiver, EmptyDatagramsAreBadPacketsLoggedSparingly) {
    zuvtest::TempDir dir;
    SetLogFile(dir.file("log"), false);
    start(REMOTE_MODE);
    int room = 4 * 1024 * 1024;
    // The forced variant ignores the system's limit for receive buffers but needs the network
    // administration privilege. With a smaller buffer part of the flood could be dropped, and the
    // drain below would wait out its five seconds and come up short.
    ASSERT_EQ(setsockopt(ms->GetControlSocket(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)), 0);
    const int flood = 300;
    for (int i = 0; i < flood; ++i) {
        send("");
    }
    Json::Value r = drainUntil(flood);
    SetLogFile("", true);
    EXPECT_EQ(r["pktError"].asInt(), flood) << r.toStyledString();
    const std::string log = zuvtest::readFile(dir.file("log"));
    // Reading an empty datagram returns 0 bytes, which is a valid result and must not be handled
    // like the error return of -1.
    EXPECT_EQ(log.find("recvmsg failed"), std::string::npos);
    size_t lines = 0;
    for (size_t at = log.find("control packet too short"); at != std::string::npos;
         at = log.find("control packet too short", at + 1)) {
        ++lines;
    }
    // At least one line, so that the problem can be noticed in the log, but far fewer than the 300
    // datagrams.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u);
}

TEST_F(SyncReceiver, PlayerDropsSyncAndBlankPackets) {
    start(PLAYER_MODE);
    send(syncPacket(SYNC_PKT_OPEN, SYNC_FILE_SEQ, "a.vseq"));
    send(std::string("ZUVD\x03\x00\x00", 7));
    // The ping goes last as a marker: once it is counted, the two packets sent before it should
    // have been read as well, and a total of 1 shows they were dropped without being counted.
    send(pingPacket());
    Json::Value r = drainUntil(1);
    EXPECT_EQ(r["pktPing"].asInt(), 1);
    EXPECT_EQ(counted(r), 1u) << r.toStyledString();
    EXPECT_EQ(ms->GetSyncStats()["masterIP"], "");
}

TEST_F(SyncReceiver, SystemCommandsForOtherHostsAreIgnored) {
    SetSetting("HostName", "stage-right");
    start(PLAYER_MODE);
    auto* cmd = new RecordingCommand("Addressed Command");
    CommandManager::INSTANCE.addCommand(std::unique_ptr<Command>(cmd));
    // Sent first, so that if this command were wrongly run, "no" would appear ahead of the other
    // two in the recorded runs.
    send(commandPacket("10.1.2.3", "Addressed Command", { "no" }));
    // The hosts are a comma-separated list, and one matching entry is enough. An entry can match
    // by host name, as here, or by address, as in the next packet.
    send(commandPacket("other,stage-right", "Addressed Command", { "by name" }));
    send(commandPacket(peer.localAddress(), "Addressed Command", { "by address" }));
    // Only two of the three packets are waited for, since a command meant for other hosts is not
    // counted for its sender either.
    Json::Value r = drainUntil(2);
    EXPECT_EQ(r["pktZUVCommand"].asInt(), 2);
    EXPECT_EQ(cmd->waitFor(2), (std::vector<std::string>{ "by name", "by address" }));
}

TEST_F(SyncReceiver, PingsOnlyReadsAndDropsTheRest) {
    start(PLAYER_MODE);
    auto* cmd = new RecordingCommand("Dropped Command");
    CommandManager::INSTANCE.addCommand(std::unique_ptr<Command>(cmd));
    send(commandPacket("", "Dropped Command", {}));
    send(pingPacket());
    // `drainUntil` can't be used here because it passes false to the handler, and this test is
    // about the value true.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && peerRecord()["pktPing"].asUInt() < 1) {
        pollfd p = { ms->GetControlSocket(), POLLIN, 0 };
        poll(&p, 1, 50);
        ms->ProcessControlPacket(true);
    }
    EXPECT_EQ(peerRecord()["pktPing"].asInt(), 1);
    // The command was sent before the ping, so it should have been read by now. It was taken off
    // the socket and dropped, neither counted nor run, and won't turn up in a later call.
    EXPECT_EQ(peerRecord()["pktZUVCommand"].asInt(), 0);
    EXPECT_TRUE(cmd->runs.empty());
}

// Command texts and the pixel controllers' packets belong to the layers
// above sync: they reach whatever handler the daemon installed, or only the
// counters when there is none.
TEST_F(SyncReceiver, CommandTextsAndControllerPacketsGoToTheInstalledHandlers) {
    start(PLAYER_MODE);
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<std::string> controller;
    // The start value -1 means the handler was not called, and -2 that it was called without a
    // sender. Only a call with a sender can make this equal to the receive socket.
    int replySock = -1;
    ms->SetCommandTextHandler([&](const std::string& text) {
        std::lock_guard<std::mutex> l(lock);
        texts.push_back(text);
    });
    ms->SetControllerPacketHandler(
        [&](int sock, const sockaddr_in* sender, const in_addr*, const uint8_t* packet, int length) {
            std::lock_guard<std::mutex> l(lock);
            controller.emplace_back((const char*)packet, (size_t)length);
            replySock = sender ? sock : -2;
        });
    const std::string text = "p,Start Test";
    // The type of a command text is itself a zero byte, so the literal needs its length of 5. The
    // text has 12 characters, which gives a data length of 13 with its zero; that fits the low
    // byte, and the high byte is 0.
    std::string command("ZUVD\x00", 5);
    command += (char)(text.size() + 1);
    command += '\0';
    command += text;
    command += '\0';
    send(command);
    // There is no "ZUVD" header here: the first byte 0x55 alone sends the datagram to the
    // controller handler, which must get all three bytes unchanged.
    send(std::string("\x55\x01\x02", 3));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto both = [&] {
        std::lock_guard<std::mutex> l(lock);
        return !texts.empty() && !controller.empty();
    };
    while (std::chrono::steady_clock::now() < deadline && !both()) {
        pollfd p = { ms->GetControlSocket(), POLLIN, 0 };
        poll(&p, 1, 50);
        ms->ProcessControlPacket(false);
    }
    ASSERT_TRUE(both());
    EXPECT_EQ(texts, (std::vector<std::string>{ text }));
    EXPECT_EQ(controller, (std::vector<std::string>{ std::string("\x55\x01\x02", 3) }));
    EXPECT_EQ(replySock, ms->GetControlSocket()) << "answered on the receive socket, with the sender";
    EXPECT_EQ(peerRecord()["pktCommand"].asInt(), 1);

    // Without handlers the text is only counted.
    ms->SetCommandTextHandler(nullptr);
    ms->SetControllerPacketHandler(nullptr);
    send(command);
    EXPECT_EQ(drainUntil(2)["pktCommand"].asInt(), 2);
    EXPECT_EQ(texts.size(), 1u);
}

// A flood is read in bounded bites, so the main loop keeps stepping; every
// datagram that reached the socket is eventually counted.
TEST_F(SyncReceiver, FloodIsReadInBoundedBites) {
    start(REMOTE_MODE);
    // Room for the whole flood, so that what is counted is what was sent.
    int room = 8 * 1024 * 1024;
    ASSERT_EQ(setsockopt(ms->GetControlSocket(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)), 0);
    const int flood = 1000;
    for (int i = 0; i < flood; ++i) {
        send("garbage that is no control packet");
    }
    pollfd p = { ms->GetControlSocket(), POLLIN, 0 };
    // All 1000 datagrams have been sent by now, so the single call that follows has more waiting
    // than it may read at once.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ms->ProcessControlPacket(false);
    const unsigned first = peerRecord()["pktError"].asUInt();
    EXPECT_GT(first, 0u);
    // One call may take at most 192 datagrams, so the flood needs at least six calls. Raising the
    // handler's limit means changing this bound too.
    EXPECT_LE(first, 16u * 12u);
    // The socket is still readable, so the main loop calls again.
    EXPECT_EQ(poll(&p, 1, 0), 1);
    // The total includes what the first call counted, so the whole flood is asked for and not just
    // the rest.
    Json::Value r = drainUntil(flood);
    EXPECT_EQ(r["pktError"].asInt(), flood);
}

// Resetting the statistics from an HTTP thread while the main loop counts
// into a record must not free the record under it.
TEST_F(SyncReceiver, ResetWhileCountingIsSafe) {
    start(PLAYER_MODE);
    std::atomic<bool> stop{ false };
    // Resets and reads run without a pause, so that they fall into as many moments of the counting
    // below as possible. The thread must be joined before the test returns; a failed `send`
    // doesn't prevent that, as its assertion leaves only `send`.
    std::thread http([&]() {
        while (!stop) {
            ms->ResetSyncStats();
            ms->GetSyncStats();
        }
    });
    for (int i = 0; i < 300; ++i) {
        send(pingPacket());
        // Ten pings are left to gather between calls, so the handler counts several in a row while
        // the other thread resets. No total is checked, because a reset may discard counts at any
        // time.
        if (i % 10 == 9) {
            pollfd p = { ms->GetControlSocket(), POLLIN, 0 };
            poll(&p, 1, 100);
            ms->ProcessControlPacket(false);
        }
    }
    stop = true;
    http.join();
    pollfd p = { ms->GetControlSocket(), POLLIN, 0 };
    // Pings still waiting are read until the socket has been quiet for 200 ms. Left there, they
    // would count after the last reset and spoil the final check for exactly one.
    while (poll(&p, 1, 200) == 1) {
        ms->ProcessControlPacket(false);
    }
    ms->ResetSyncStats();
    // One last packet counts into a fresh record.
    send(pingPacket());
    EXPECT_EQ(drainUntil(1)["pktPing"].asInt(), 1);
}

// Packets from this system's own addresses (echoes) count into nothing the
// statistics show.
TEST_F(SyncReceiver, OwnPacketsAreNotListed) {
    start(PLAYER_MODE);
    int own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    inet_pton(AF_INET, peer.localAddress().c_str(), &from.sin_addr);
    // Binding to this system's own address makes that the source of the datagram. The port is 0,
    // so the kernel chooses a free one.
    ASSERT_EQ(bind(own, (sockaddr*)&from, sizeof(from)), 0);
    sockaddr_in to = from;
    to.sin_port = htons(MULTISYNC_PORT);
    std::string ping = pingPacket();
    ASSERT_EQ(sendto(own, ping.data(), ping.size(), 0, (sockaddr*)&to, sizeof(to)), (ssize_t)ping.size());
    close(own);
    // The test waits on the socket directly, since `drainUntil` looks for a record of the peer and
    // none is expected here.
    pollfd p = { ms->GetControlSocket(), POLLIN, 0 };
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ms->ProcessControlPacket(false);
    EXPECT_EQ(ms->GetSyncStats()["systems"].size(), 0u);
}

// A peer that sends from hundreds of addresses cannot grow the statistics
// without bound: the source heard from longest ago makes room.
TEST_F(SyncReceiver, StatisticsKeepABoundedNumberOfSources) {
    start(PLAYER_MODE);
    const int sources = 300;
    auto source = [](int i) { return "10.98." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); };
    zuvtest::TempDir dir;
    std::string batch;
    for (int i = 0; i < sources; ++i) {
        batch += "addr add " + source(i) + "/16 dev " + peer.peerIf() + "\n";
    }
    zuvtest::writeFile(dir.file("addresses"), batch);
    ASSERT_TRUE(zuvtest::Shell(peer.exec("ip -batch " + dir.file("addresses"))));
    ASSERT_TRUE(zuvtest::Shell("ip addr add 10.98.0.254/16 dev " + peer.localIf()));

    const std::string blank("ZUVD\x03\x00\x00", 7);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(MULTISYNC_PORT);
    inet_pton(AF_INET, "10.98.0.254", &to.sin_addr);
    for (int i = 0; i < sources; ++i) {
        // The source address of each datagram is chosen with IP_PKTINFO.
        char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        // The structure wants a non-const pointer although sending only reads from it, hence the
        // cast.
        iovec iov = { const_cast<char*>(blank.data()), blank.size() };
        msghdr msg = {};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        // The length in the header leaves out the trailing padding (CMSG_LEN), while the buffer
        // and `msg_controllen` include it (CMSG_SPACE).
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info = {};
        // When sending, `ipi_spec_dst` is the local address to send from. The interface index
        // stays 0, so the choice of interface is left to routing.
        inet_pton(AF_INET, source(i).c_str(), &info.ipi_spec_dst);
        memcpy(CMSG_DATA(c), &info, sizeof(info));
        ASSERT_EQ(sendmsg(tx, &msg, 0), (ssize_t)blank.size()) << source(i) << ": " << strerror(errno);
        // Reading after every 50 datagrams keeps the receive buffer from filling up, as a dropped
        // datagram would mean a source that was not heard.
        if (i % 50 == 49) {
            ms->ProcessControlPacket(false);
        }
    }
    pollfd p = { ms->GetControlSocket(), POLLIN, 0 };
    while (poll(&p, 1, 300) == 1) {
        ms->ProcessControlPacket(false);
    }
    const Json::Value stats = ms->GetSyncStats();
    // Of the 300 sources heard, 256 stay and 44 have made room. The check counts records and not
    // packets: a player doesn't count blank packets, but their senders are listed all the same.
    ASSERT_EQ(stats["systems"].size(), 256u);
    // The last source is among those kept.
    bool lastKept = false;
    for (const auto& r : stats["systems"]) {
        // The last source was heard from most recently, so it is the one that must not have been
        // pushed out by the limit.
        lastKept = lastKept || r["sourceIP"].asString() == source(sources - 1);
    }
    EXPECT_TRUE(lastKept);
}
