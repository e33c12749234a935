// The Art-Net target: ArtDmx per universe and one ArtSync per frame through
// the process's shared Art-Net socket, built in memory and checked on the
// wire with tshark's Art-Net dissector.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ArtNet.h"
#include "PluginManager.h"
#include "TargetTestSupport.h"
#include "common.h"
#include "e131bridge.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"
#include "support/TsharkCapture.h"

using namespace targettest;
using zuvtest::PeerNamespace;
using zuvtest::Shell;

namespace {

// Frame runs targets through one frame's cycle and returns the messages queued under ARTNET_KEY,
// so a test can read packets that were never sent.
class ArtNetFixture : public UDPTargetFixture {
protected:
    void SetUp() override { FillChannels(4096, 11, 5); }
    // The message list forgets the shared descriptor before the bridge, which owns it, is shut
    // down.
    void TearDown() override {
        msgs.clearSockets();
        Bridge_Shutdown();
    }
    // The result refers to the list inside msgs, which the next call clears and refills. Read or
    // copy what you need before calling Frame again.
    std::vector<mmsghdr>& Frame(const std::vector<UDPOutputData*>& targets) {
        msgs.clearMessages();
        for (auto* t : targets) {
            t->PrepareData(channels.data(), msgs);
        }
        // This is a separate pass, begun once every target has prepared its data, so that the
        // frame's sync can follow the packets of all targets and not just those of the first.
        for (auto* t : targets) {
            t->PostPrepareData(channels.data(), msgs);
        }
        for (auto* t : targets) {
            StampAsSent(*t);
        }
        return msgs.GetMessages(ARTNET_KEY);
    }
};

TEST_F(ArtNetFixture, BroadcastUniversesThenOneSync) {
    // Type 2 broadcasts. The configured address is dropped, which is why the target has an empty
    // address, is not pingable and sends to 255.255.255.255.
    ArtNetOutputData t(Target(R"({"type":2,"id":0,"universeCount":2,"channelCount":512,"startChannel":1,
                                   "address":"10.9.9.9"})"));
    EXPECT_FALSE(t.IsPingable());
    EXPECT_TRUE(t.address.empty());
    auto& list = Frame({ &t });
    ASSERT_EQ(list.size(), 3u);
    for (int u = 0; u < 2; u++) {
        std::string p = Packet(list[u]);
        // 18 header bytes and 512 channel bytes make 530.
        ASSERT_EQ(p.size(), 530u);
        EXPECT_EQ(Destination(list[u]), "255.255.255.255:6454");
        // The length is passed explicitly because the literal holds NUL bytes, at which a plain
        // string constructor would stop. After the ID come the opcode 0x5000, low byte first, and
        // the protocol version 14, high byte first.
        EXPECT_EQ(p.substr(0, 12), std::string("Art-Net\0\x00\x50\x00\x0e", 12));
        EXPECT_EQ(Byte(p, 12), 1) << "first frame's sequence";
        EXPECT_EQ(Byte(p, 13), 0);
        EXPECT_EQ(Byte(p, 14), u);
        EXPECT_EQ(Byte(p, 15), 0);
        // The data length is sent high byte first, unlike the opcode: 512 is the bytes 2 and 0.
        EXPECT_EQ((Byte(p, 16) << 8) | Byte(p, 17), 512);
        // The second universe carries on where the first ends, so its data begins at channel index
        // 512.
        EXPECT_EQ(0, memcmp(p.data() + 18, channels.data() + 512 * u, 512));
    }
    std::string sync = Packet(list[2]);
    // The sync is 14 bytes long: the ID, opcode 0x5200, version 14 and two zero bytes.
    EXPECT_EQ(sync, std::string("Art-Net\0\x00\x52\x00\x0e\x00\x00", 14));
    EXPECT_EQ(Destination(list[2]), "255.255.255.255:6454");
    // The range is zero-based and inclusive: two universes of 512 channels from channel 1 cover 0
    // to 1023.
    int first = -1, last = -1;
    t.GetRequiredChannelRange(first, last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 1023);

    EXPECT_EQ(msgs.GetSocket(ARTNET_KEY), CreateArtNetSocket()) << "sends through the bridge's socket";
    int fd = CreateArtNetSocket();
    msgs.clearSockets();
    // fcntl fails with -1 on a closed descriptor, so any other result shows that clearSockets left
    // it open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "forgotten, not closed: the bridge owns it";
    Frame({ &t });
    EXPECT_EQ(msgs.GetSocket(ARTNET_KEY), fd) << "registered again after the sockets were cleared";
}

TEST_F(ArtNetFixture, PortAddressSplitsIntoNetAndSubUni) {
    // Universe 300 is 1 * 256 + 44, so byte 14 holds 44 and byte 15 holds 1. The one-based start
    // channel 5 becomes index 4, and 18 header bytes plus 10 channels give a 28-byte packet.
    ArtNetOutputData t(Target(R"({"type":3,"id":300,"channelCount":10,"startChannel":5,"address":"10.9.9.9"})"));
    EXPECT_TRUE(t.IsPingable());
    auto& list = Frame({ &t });
    ASSERT_EQ(list.size(), 2u);
    std::string p = Packet(list[0]);
    EXPECT_EQ(Byte(p, 14), 44);
    EXPECT_EQ(Byte(p, 15), 1);
    EXPECT_EQ(p.size(), 28u);
    EXPECT_EQ(Destination(list[0]), "10.9.9.9:6454");
    EXPECT_EQ(0, memcmp(p.data() + 18, channels.data() + 4, 10));
}

TEST_F(ArtNetFixture, TwoTargetsShareOneSyncAtTheEnd) {
    // One target broadcasts and the other is unicast, yet the frame holds two data packets and a
    // single sync, not a sync for each target.
    ArtNetOutputData a(Target(R"({"type":2,"id":1,"channelCount":512,"startChannel":1})"));
    ArtNetOutputData b(Target(R"({"type":3,"id":2,"channelCount":512,"startChannel":513,"address":"10.9.9.9",
                                   "deDuplicate":1})"));
    auto& list = Frame({ &a, &b });
    ASSERT_EQ(list.size(), 3u);
    // The sync is recognised by identity: its message points at the shared ArtNetSyncIovecs and
    // not at buffers of either target.
    EXPECT_EQ(list.back().msg_hdr.msg_iov, &ArtNetSyncIovecs);
    // Even a frame whose ArtDmx packets were all de-duplicated ends in a sync.
    ArtNetOutputData c(Target(R"({"type":3,"id":3,"channelCount":512,"startChannel":1,"address":"10.9.9.9",
                                   "deDuplicate":1})"));
    // The first frame gives the target something to compare with. The second has the same channel
    // data, so its only ArtDmx is dropped and the sync alone remains.
    Frame({ &c });
    auto& only = Frame({ &c });
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].msg_hdr.msg_iov, &ArtNetSyncIovecs);
}

TEST_F(ArtNetFixture, SequenceRunsOneTo255AndSkipsZero) {
    ArtNetOutputData t(Target(R"({"type":2,"id":1,"channelCount":3,"startChannel":1})"));
    std::vector<int> seen;
    // 257 frames are enough to see the wrap: frame f carries f % 255 + 1, so index 254 holds 255,
    // index 255 holds 1 and index 256 holds 2. Zero is left out because Art-Net takes it to mean
    // that sequencing is off.
    for (int f = 0; f < 257; f++) {
        seen.push_back(Byte(Packet(Frame({ &t })[0]), 12));
    }
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[254], 255);
    EXPECT_EQ(seen[255], 1);
    EXPECT_EQ(seen[256], 2);
}

TEST_F(ArtNetFixture, ConfigurationsThePacketsCannotCarryAreRefused) {
    // In turn: 513 channels exceed the 512 of one universe; a second universe after 32767 would
    // need 32768, which does not fit the 15-bit port address; 512 channels from 8388600 run past
    // channel 8388608; and the address has only three parts.
    const char* bad[] = {
        R"({"type":2,"id":1,"channelCount":513,"startChannel":1})",
        R"({"type":2,"id":32767,"universeCount":2,"channelCount":10,"startChannel":1})",
        R"({"type":2,"id":1,"channelCount":512,"startChannel":8388600})",
        R"({"type":3,"id":1,"channelCount":10,"startChannel":1,"address":"1.2.3"})",
    };
    for (const char* json : bad) {
        SCOPED_TRACE(json);
        ArtNetOutputData t(Target(json));
        EXPECT_FALSE(t.active);
        // A refused target queues nothing at all, not even the sync that a fully de-duplicated
        // frame still gets.
        EXPECT_TRUE(Frame({ &t }).empty());
    }
}

// This test sends real packets: the output is created through its plug-in, driven for two frames,
// and the traffic is captured in a peer namespace and decoded by tshark.
TEST(ArtNetWire, TsharkDecodesDmxAndSync) {
    PeerNamespace peer(98);
    ASSERT_TRUE(peer.ok());
    // The limited broadcast of the ArtSync leaves through the peer link.
    ASSERT_TRUE(Shell("ip route add default dev " + peer.localIf()));
    zuvtest::TempDir dir;
    const std::string capture = dir.path() + "/artnet.pcap";
    zuvtest::TsharkCapture tshark(peer, "udp port 6454", capture);
    // Capturing must be under way before the first frame is sent, or its packets would be missing
    // from the count and from the decoded lines.
    ASSERT_TRUE(tshark.waitStarted()) << tshark.log();

    auto* plugin = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(
        PluginManager::INSTANCE.findPlugin("UDPOutput", "zuv-co-UDPOutput"));
    ASSERT_NE(plugin, nullptr);
    std::unique_ptr<ChannelOutput> output(plugin->createChannelOutput(0, 0));
    Json::Value config = LoadJsonFromString(R"({"type":"universes","enabled":1,"threaded":0,"interface":")" +
                                            peer.localIf() + R"(","universes":[
        {"type":3,"id":300,"universeCount":2,"channelCount":100,"startChannel":1,"address":")" +
                                            peer.peerAddress() + R"("}]})");
    ASSERT_TRUE(output->Init(config));
    // The buffer spans the full 8388608 channels, though the two universes of 100 read just the
    // first 200.
    std::vector<unsigned char> channels(8388608);
    for (int i = 0; i < 200; i++) {
        channels[i] = (unsigned char)(i + 1);
    }
    for (int f = 0; f < 2; f++) {
        output->PrepData(channels.data());
        output->SendData(channels.data());
    }
    // Two frames of two ArtDmx and an ArtSync, each starting with the ID.
    EXPECT_TRUE(tshark.finish(std::string("Art-Net\0", 8), 6, 20000)) << tshark.log();
    output->Close();
    Bridge_Shutdown();
    Shell("ip route del default dev " + peer.localIf());

    const std::string fields = dir.path() + "/fields";
    // A second tshark run reads the saved capture and prints one comma-separated line for each
    // Art-Net packet.
    ASSERT_TRUE(Shell("tshark -r " + capture +
                      " -Y artnet -T fields -E separator=, -e ip.dst -e udp.srcport -e artnet.header.opcode"
                      " -e artnet.header.protver -e artnet.output.sequence -e artnet.output.universe"
                      " -e artnet.output.length > " +
                      fields + " 2>/dev/null"));
    std::vector<std::string> lines = split(zuvtest::readFile(fields), '\n');
    const std::string d = peer.peerAddress();
    // Both universes of a frame carry the same sequence number, 1 and then 2, since each universe
    // is sent once per frame. A sync has no sequence, universe or length, so its line ends in
    // three empty fields. The source port is 6454 as well, as the shared socket is bound to it.
    const std::vector<std::string> expected = {
        d + ",6454,0x5000,14,1,300,100", d + ",6454,0x5000,14,1,301,100", "255.255.255.255,6454,0x5200,14,,,",
        d + ",6454,0x5000,14,2,300,100", d + ",6454,0x5000,14,2,301,100", "255.255.255.255,6454,0x5200,14,,,",
    };
    EXPECT_EQ(lines, expected);
}

} // namespace
