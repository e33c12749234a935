// The bridge on real sockets inside this binary's private network namespace:
// datagrams from a peer namespace, and OLA as a real E1.31 and Art-Net
// sender whose ArtPoll the bridge answers.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Sequence.h"
#include "Warnings.h"
#include "common.h"
#include "e131bridge.h"
#include "settings.h"
#include "support/BridgePackets.h"
#include "support/ChildProcess.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"
#include "support/TsharkCapture.h"

using namespace zuvtest;

namespace {

// The arguments that run a command line through the shell, which becomes
// the command (so stopping it stops the command).
std::vector<std::string> InShell(const std::string& command) {
    return { "/bin/sh", "-c", "exec " + command };
}

// The whole text has to match, so a warning that names another sender does not count.
bool HasWarning(const std::string& text) {
    for (auto& w : WarningHolder::GetWarnings()) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

// Runs the bridge's callbacks as the main loop would until done() holds or
// the time is up; remembers whether any callback asked for output at once.
class Pump {
public:
    explicit Pump(FDCallbackMap& map) : m_map(map) {}
    // The condition is tested before the first poll, so if it already holds no callback runs. Time
    // is checked only between rounds; a callback that blocks can overrun the limit.
    bool until(const std::function<bool()>& done, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            // Built anew each round, so sockets added to or removed from the map since the last
            // one are taken into account.
            std::vector<pollfd> fds;
            for (auto& [fd, cb] : m_map) {
                fds.push_back({ fd, POLLIN, 0 });
            }
            if (poll(fds.data(), fds.size(), 50) > 0) {
                for (auto& p : fds) {
                    // An entry that is not an open descriptor, such as the 999 in the first test,
                    // is reported as POLLNVAL and skipped here.
                    if (p.revents & POLLIN) {
                        // Once set, the flag stays set over later rounds and calls; a test that
                        // wants to see the next push has to clear it first.
                        pushed |= m_map[p.fd](p.fd);
                    }
                }
            }
        }
        return true;
    }
    bool pushed = false;

private:
    // A reference, so sockets registered after the pump was made are served too; the map has to
    // outlive the pump.
    FDCallbackMap& m_map;
};

class BridgeNetworkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        seq = std::make_unique<Sequence>();
        // The bridge stores its data through this global, so it has to point at a live object
        // before a packet is handled.
        sequence = seq.get();
        setZUVMediaDir(media.path());
        std::filesystem::create_directories(media.path() + "/config");
        SetSetting("DisableFakeNetworkBridges", "0");
    }
    void TearDown() override {
        // The bridge goes first, while the sequence it stores into still exists. One test has
        // already shut it down by then, so a second call has to be harmless.
        Bridge_Shutdown();
        setZUVMediaDir("");
        sequence = nullptr;
        seq.reset();
    }
    // Data live a minute, so that a stalled test cannot outlast them.
    void Configure(const std::string& universes) {
        // Takes the JSON array of universes as text. The tests call this before
        // Bridge_Initialize(), which opens sockets according to the configuration.
        writeFile(media.path() + "/config/ci-universes.json",
                  R"({"channelInputs":[{"type":"universes","enabled":1,"timeout":60000,"universes":)" + universes +
                      "}]}");
    }
    // Merges the stored bridge data into the channel buffer and returns that buffer itself, so the
    // next call changes what an earlier pointer shows. Indexes start at 0: startChannel 513 is
    // index 512.
    const uint8_t* Frame() {
        sequence->ProcessSequenceData(0);
        return reinterpret_cast<const uint8_t*>(sequence->m_seqData);
    }
    // The statistics hold numbers as text. An id without a row counts as 0, so a wait can ask
    // before the first packet has come; DDP has one row, under the id "DDP".
    static long Count(const std::string& id, const char* field) {
        const Json::Value stats = GetE131UniverseBytesReceived();
        for (const auto& r : stats["universes"]) {
            if (r["id"].asString() == id) {
                return std::stol(r[field].asString());
            }
        }
        return 0;
    }
    // Sends one datagram from a socket of the peer namespace.
    static void SendFrom(const PeerNamespace& peer, const std::string& to, int port, const std::string& data) {
        // A socket belongs to the namespace it was opened in, so this process can send through it
        // as if it were the peer. A failed assertion here leaves only this helper, not the test
        // that called it.
        int fd = peer.openUdpSocket(0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, to.c_str(), &a.sin_addr);
        EXPECT_EQ(sendto(fd, data.data(), data.size(), 0, (sockaddr*)&a, sizeof(a)), (ssize_t)data.size());
        close(fd);
    }

    TempDir media;
    std::unique_ptr<Sequence> seq;
    FDCallbackMap map;
    // Built from the map, so it has to be declared after it.
    MapReactor reactor{ map };
};

TEST_F(BridgeNetworkFixture, ReceivesAllThreeProtocolsAndPushesOnSync) {
    // Counts up when the test is repeated in one process, so each run gets a subnet of its own.
    // The other tests start ten apart.
    static int subnet = 110;
    PeerNamespace peer(subnet++);
    ASSERT_TRUE(peer.ok());
    // The three universes lie end to end, at indexes 0, 512 and 1024, so data stored under the
    // wrong universe would be seen in the wrong place.
    Configure(R"([{"active":1,"id":1,"startChannel":1,"channelCount":512,"type":0},
                  {"active":1,"id":2,"startChannel":513,"channelCount":512,"type":1,"address":"10.1.1.1"},
                  {"active":1,"id":3,"startChannel":1025,"channelCount":512,"type":2}])");
    // Stands for a callback of some other part of the main loop; initialization has to add its
    // three sockets and leave this one in place.
    map[999] = [](int) { return false; };
    Bridge_Initialize(reactor);
    ASSERT_EQ(map.size(), 4u) << "E1.31, DDP and Art-Net sockets beside the existing entry";
    // The counters belong to the process, not to the fixture, and the multicast check below needs
    // an exact count.
    ResetBytesReceived();
    Pump pump(map);

    SendFrom(peer, peer.localAddress(), 5568, E131Packet(2, 1, std::string(512, '\x21')));
    SendFrom(peer, peer.localAddress(), 6454, ArtDmxPacket(3, 1, std::string(512, '\x31')));
    SendFrom(peer, peer.localAddress(), 4048, DDPPacket(1, 0, "\x41\x42", false));
    // The packets arrive on three sockets with no promised order among them, so the test waits for
    // all three before it looks at a frame.
    ASSERT_TRUE(pump.until([] {
        return Count("2", "packetsReceived") && Count("3", "packetsReceived") && Count("DDP", "packetsReceived");
    }));
    EXPECT_FALSE(pump.pushed) << "plain data waits for the frame";
    const uint8_t* ch = Frame();
    EXPECT_EQ(ch[512], 0x21);
    EXPECT_EQ(ch[1024], 0x31);
    EXPECT_EQ(ch[0], 0x41);
    EXPECT_EQ(ch[1], 0x42);

    // Each protocol's push sends the frame at once.
    for (auto [port, packet] : { std::pair<int, std::string>{ 5568, E131SyncPacket(1) },
                                 { 6454, ArtSyncPacket() },
                                 { 4048, DDPPacket(2, 0, "x", true) } }) {
        // Without this the push of the protocol before would satisfy the wait at once.
        pump.pushed = false;
        SendFrom(peer, peer.localAddress(), port, packet);
        EXPECT_TRUE(pump.until([&] { return pump.pushed; })) << "port " << port;
    }

    // Multicast from the peer reaches the group the bridge joined.
    int fd = peer.openUdpSocket(0);
    ASSERT_GE(fd, 0);
    in_addr ifaddr{};
    // Names the peer's end of the link as the way out for multicast, so the packet does not depend
    // on a route to the group.
    inet_pton(AF_INET, peer.peerAddress().c_str(), &ifaddr);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr));
    std::string mc = E131Packet(1, 1, std::string(512, '\x11'));
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5568);
    // The last two bytes of an E1.31 group are the universe number, so universe 1 is 239.255.0.1.
    inet_pton(AF_INET, "239.255.0.1", &group.sin_addr);
    EXPECT_EQ(sendto(fd, mc.data(), mc.size(), 0, (sockaddr*)&group, sizeof(group)), (ssize_t)mc.size());
    close(fd);
    // Exactly one: the packets sent earlier were for universes 2 and 3, for DDP, or syncs, and
    // must not be counted under universe 1.
    EXPECT_TRUE(pump.until([] { return Count("1", "packetsReceived") == 1; }));
    EXPECT_EQ(Frame()[0], 0x11);
}

TEST_F(BridgeNetworkFixture, UnconfiguredInputOnlyWarnsNamingTheSender) {
    static int subnet = 120;
    PeerNamespace peer(subnet++);
    ASSERT_TRUE(peer.ok());
    // No universes have been configured, and SetUp() left the fake bridges enabled; that
    // combination is what opens the two sockets.
    Bridge_Initialize(reactor);
    ASSERT_EQ(map.size(), 2u) << "E1.31 and DDP are watched, Art-Net is not";
    Pump pump(map);
    std::string e131Warning = "Received E1.31 data from " + peer.peerAddress();
    std::string ddpWarning = "Received DDP data from " + peer.peerAddress();
    // Warnings are kept for the whole process, so one left from before would satisfy the waits
    // below.
    WarningHolder::RemoveWarning(e131Warning);
    WarningHolder::RemoveWarning(ddpWarning);

    // Byte 3 of a DDP header is the destination id, here changed to that of another device. This
    // packet is sent before the E1.31 one, so that it has had its turn by the time the E1.31
    // warning appears.
    SendFrom(peer, peer.localAddress(), 4048, DDPPacket(1, 0, "abc", false).replace(3, 1, "\x05"));
    SendFrom(peer, peer.localAddress(), 5568, E131Packet(1, 1, "abc"));
    EXPECT_TRUE(pump.until([&] { return HasWarning(e131Warning); }));
    EXPECT_FALSE(HasWarning(ddpWarning)) << "DDP packets for other devices are not data";
    SendFrom(peer, peer.localAddress(), 4048, DDPPacket(1, 0, "abc", false));
    EXPECT_TRUE(pump.until([&] { return HasWarning(ddpWarning); }));
    EXPECT_EQ(Frame()[0], 0) << "nothing is stored";
}

TEST_F(BridgeNetworkFixture, DisabledFakeBridgesOpenNothingWithoutConfiguration) {
    SetSetting("DisableFakeNetworkBridges", "1");
    Bridge_Initialize(reactor);
    EXPECT_TRUE(map.empty());
    // The ports are free.
    for (int port : { 5568, 4048, 6454 }) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // The address is left at zero, meaning all interfaces, so the bind would fail if the
        // bridge still held the port on any of them.
        EXPECT_EQ(bind(fd, (sockaddr*)&a, sizeof(a)), 0) << port;
        close(fd);
    }
    SetSetting("DisableFakeNetworkBridges", "0");
}

TEST_F(BridgeNetworkFixture, ArtNetSocketIsSharedAndClosedByShutdown) {
    Configure(R"([{"active":1,"id":3,"startChannel":1,"channelCount":512,"type":3}])");
    Bridge_Initialize(reactor);
    // Asked for after the bridge has started, and found in its map: the caller gets the socket the
    // bridge listens on, not a new one.
    int fd = CreateArtNetSocket();
    EXPECT_EQ(map.count(fd), 1u);
    EXPECT_EQ(CreateArtNetSocket(), fd) << "one socket for the process";
    int broadcast = 0;
    socklen_t len = sizeof(broadcast);
    // Linux refuses to send to a broadcast address from a socket without this option.
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &broadcast, &len);
    EXPECT_EQ(broadcast, 1);
    Bridge_Shutdown();
    // F_GETFD fails only for a descriptor that is not open. Nothing may be opened between the
    // shutdown and this check, or the number could be in use again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
}

// OLA in a peer namespace sends E1.31 (multicast) and Art-Net (broadcast)
// to the bridge; its ArtPoll gets an ArtPollReply that tshark decodes.
TEST_F(BridgeNetworkFixture, OlaSendsUniversesAndSeesOurPollReply) {
    static int subnet = 130;
    PeerNamespace peer(subnet++);
    ASSERT_TRUE(peer.ok());
    // OLA sends Art-Net to the subnet's broadcast address, which both ends
    // need to know.
    ASSERT_TRUE(Shell("ip addr del " + peer.localAddress() + "/24 dev " + peer.localIf() + " && ip addr add " +
                      peer.localAddress() + "/24 brd + dev " + peer.localIf()));
    // The inner shell keeps both commands in the peer namespace; without it, the part after &&
    // would run in ours.
    ASSERT_TRUE(Shell(peer.exec("sh -c 'ip addr del " + peer.peerAddress() + "/24 dev " + peer.peerIf() +
                                " && ip addr add " + peer.peerAddress() + "/24 brd + dev " + peer.peerIf() + "'")));
    SetSetting("HostName", "bridgetest");
    // OLA sends a universe again only when it changes: keep its data long
    // enough to look at.
    writeFile(media.path() + "/config/ci-universes.json",
              R"({"channelInputs":[{"type":"universes","enabled":1,"timeout":60000,"universes":[
                  {"active":1,"id":1,"startChannel":1,"channelCount":512,"type":0},
                  {"active":1,"id":3,"startChannel":1001,"channelCount":512,"type":2}]}]})");
    Bridge_Initialize(reactor);
    bool polled = false;
    // Opcode 0x2000 is ArtPoll. The wrapper notes that a poll came and hands it on, since the
    // reply is what the capture is checked for.
    AddArtNetOpcodeHandler(0x2000, [&](const uint8_t* p, int len, int64_t t) {
        polled = true;
        return Bridge_HandleArtNetPoll(p, len, t);
    });
    ResetBytesReceived();
    Pump pump(map);

    TempDir ola;
    const std::string conf = ola.path() + "/conf";
    std::filesystem::create_directories(conf);
    const char* unused[] = { "dummy",   "espnet",           "ftdidmx", "gpio",     "karate",    "kinet",     "milinst",
                             "opendmx", "openpixelcontrol", "osc",     "pathport", "renard",    "sandnet",   "shownet",
                             "spi",     "stageprofi",       "uartdmx", "usbdmx",   "usbserial", "dmx4linux", "uart",
                             "nanoleaf" };
    // Each of these plugins gets a file that turns it off, which leaves E1.31 and Art-Net,
    // configured below, as the ones this test uses.
    for (const char* p : unused) {
        writeFile(conf + "/ola-" + p + ".conf", "enabled = false\n");
    }
    writeFile(conf + "/ola-e131.conf",
              "enabled = true\nip = " + peer.peerAddress() + "\ninput_ports = 0\noutput_ports = 1\n");
    writeFile(conf + "/ola-artnet.conf",
              "enabled = true\nip = " + peer.peerAddress() + "\nalways_broadcast = true\nshort_name = olatest\n");
    // olad runs as another user and needs its home and configuration, so this comes after the
    // files are written and before it starts. The iterator does not visit the directory it starts
    // from, hence the separate call.
    std::filesystem::permissions(ola.path(), std::filesystem::perms::all);
    for (auto& e : std::filesystem::recursive_directory_iterator(ola.path())) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::all);
    }

    const std::string capture = ola.path() + "/artnet.pcap";
    // Started before olad, so that no early poll or reply is missed.
    zuvtest::TsharkCapture tshark(peer, "udp port 6454", capture);
    ASSERT_TRUE(tshark.waitStarted()) << tshark.log();
    // olad will not run as root.
    ChildProcess olad(InShell(peer.exec("setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=" + ola.path() +
                                        " olad -c " + conf + " --no-http --no-register-with-dns-sd -l 2")),
                      ola.path() + "/olad.log");
    ASSERT_TRUE(olad.running());

    // The devices' ids from OLA itself, once its RPC port answers.
    std::string e131Device, artnetDevice;
    // The result is not looked at: the assertions after it say which device is missing and show
    // OLA's log.
    waitFor(
        [&] {
            // Until olad answers, this yields no device lines and both ids stay empty, so the next
            // try comes 100 ms later.
            Shell(peer.exec("ola_dev_info > " + ola.path() + "/devices 2>/dev/null"));
            for (auto& line : split(readFile(ola.path() + "/devices"), '\n')) {
                if (startsWith(line, "Device ")) {
                    // The id stands between "Device ", seven characters, and the colon. In "Device
                    // 12: ..." the colon is at index 9, so two characters are taken: "12".
                    std::string id = line.substr(7, line.find(':') - 7);
                    if (contains(line, "E1.31")) {
                        e131Device = id;
                    } else if (contains(line, "ArtNet")) {
                        artnetDevice = id;
                    }
                }
            }
            return !e131Device.empty() && !artnetDevice.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    ASSERT_FALSE(e131Device.empty()) << readFile(ola.path() + "/olad.log");
    ASSERT_FALSE(artnetDevice.empty());
    ASSERT_TRUE(Shell(peer.exec("ola_patch -d " + e131Device + " -p 0 -u 1")));
    // Art-Net port 3 of OLA's node has the port-address 3.
    ASSERT_TRUE(Shell(peer.exec("ola_patch -d " + artnetDevice + " -p 3 -u 3")));
    // OLA's universes 1 and 3 have the same numbers as the bridge's inputs, so the counts and
    // channels below can be told apart by id.
    ASSERT_TRUE(Shell(peer.exec("ola_set_dmx -u 1 -d 10,20,30")));
    ASSERT_TRUE(Shell(peer.exec("ola_set_dmx -u 3 -d 40,50,60")));

    EXPECT_TRUE(
        pump.until([] { return Count("1", "packetsReceived") > 0 && Count("3", "packetsReceived") > 0; }, 10000));
    const uint8_t* ch = Frame();
    EXPECT_EQ(std::vector<int>(ch, ch + 3), (std::vector<int>{ 10, 20, 30 }));
    // startChannel 1001 is index 1000. The gap after universe 1's 512 channels keeps the two
    // apart.
    EXPECT_EQ(std::vector<int>(ch + 1000, ch + 1003), (std::vector<int>{ 40, 50, 60 }));
    EXPECT_GE(Count("1", "bytesReceived"), 3);
    EXPECT_EQ(Count("1", "errors"), 0);

    // OLA polls for nodes every few seconds.
    EXPECT_TRUE(pump.until([&] { return polled; }, 15000));
    // The condition never holds, so this just serves the sockets for another half second, giving
    // the reply time to reach the capture.
    pump.until([] { return false; }, 500);
    olad.stop(SIGTERM);
    EXPECT_TRUE(tshark.finish()) << tshark.log();

    std::string fields = ola.path() + "/replies";
    // Prints one line per reply with the fields in the order given: address, short name, long
    // name, number of ports and destination port.
    Shell("tshark -r " + capture +
          " -Y artnet.poll_reply -T fields -E separator=, -e artnet.poll_reply.ip_address"
          " -e artnet.poll_reply.short_name -e artnet.poll_reply.long_name"
          " -e artnet.poll_reply.num_ports -e udp.dstport > " +
          fields + " 2>/dev/null");
    std::string replies = readFile(fields);
    // The host name set above serves as both names. Other replies may be in the capture as well,
    // so the line is searched for rather than compared with the whole output.
    EXPECT_TRUE(contains(replies, peer.localAddress() + ",bridgetest,bridgetest,4,6454")) << replies;
    SetSetting("HostName", "");
}

} // namespace
