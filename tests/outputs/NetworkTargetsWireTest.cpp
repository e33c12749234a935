// DDP and KiNet targets on the wire: the UDP output made by its plug-in
// sends to a controller namespace, where a small decoder of our own reads
// the datagrams field by field.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginManager.h"
#include "UDPOutput.h"
#include "common.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

using zuvtest::PeerNamespace;

namespace {

// The decoder running in the peer namespace; its JSON lines, one per datagram.
class Decoder {
public:
    // Starts the script and blocks until its first line. Tests assert ready() before sending,
    // since UDP datagrams sent before a receiver is bound would be lost.
    Decoder(const PeerNamespace& peer, const std::string& protocol, int count) {
        std::string cmd = peer.exec("python3 " + zuvtest::sourceDir() + "/tests/fixtures/ddp_kinet_decode.py " +
                                    protocol + " " + std::to_string(count) + " 5");
        // The "e" in the mode sets close-on-exec, so child processes started later do not inherit
        // the pipe.
        m_pipe = popen(cmd.c_str(), "re");
        char line[64];
        m_ready = m_pipe && fgets(line, sizeof(line), m_pipe) && std::string(line) == "ready\n";
    }
    ~Decoder() {
        if (m_pipe) {
            // Waits for the script to exit, so a decoder still running delays the end of the test.
            pclose(m_pipe);
        }
    }
    bool ready() const { return m_ready; }
    // Reads to the end of the output and therefore returns only once the script has closed it. A
    // second call finds nothing left.
    std::vector<Json::Value> packets() {
        std::vector<Json::Value> out;
        char line[8192];
        while (m_pipe && fgets(line, sizeof(line), m_pipe)) {
            out.push_back(LoadJsonFromString(line));
        }
        return out;
    }

private:
    FILE* m_pipe = nullptr;
    bool m_ready = false;
};

class WireFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, so each test in the process gets a subnet of its own: 90, then 91.
        static int subnet = 90;
        peer = std::make_unique<PeerNamespace>(subnet++);
        ASSERT_TRUE(peer->ok());
        channels.assign(8388608, 0);
        for (int i = 0; i < 8192; i++) {
            // The value wraps at 256: index 100 holds 501 mod 256 = 245, index 1540 holds 21 and
            // index 2980 holds 53. A wrong start offset therefore shows in the first data byte.
            channels[i] = static_cast<unsigned char>(i * 5 + 1);
        }
    }
    void TearDown() override {
        // output stays null if Create was not reached. It is closed and deleted here, while the
        // peer namespace member still exists.
        if (output) {
            output->Close();
            delete output;
        }
    }
    void Create(const std::string& universes) {
        auto* plugin = dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin("UDPOutput", "zuv-co-UDPOutput"));
        // The cast gives null both for a plug-in that was not found and for one that makes no
        // channel outputs.
        ASSERT_NE(plugin, nullptr);
        output = static_cast<UDPOutput*>(plugin->createChannelOutput(0, 0));
        Json::Value config = LoadJsonFromString("{\"type\":\"universes\",\"enabled\":1,\"threaded\":0,"
                                                "\"interface\":\"" +
                                                peer->localIf() + "\",\"universes\":" + universes + "}");
        ASSERT_TRUE(output->Init(config));
    }
    // Prepares and sends from the same buffer, in that order, as one output frame.
    void Frame() {
        output->PrepData(channels.data());
        output->SendData(channels.data());
    }

    std::unique_ptr<PeerNamespace> peer;
    std::vector<unsigned char> channels;
    UDPOutput* output = nullptr;
};

TEST_F(WireFixture, DDPPacketsMatchTheLayout) {
    // Two frames of three packets each: 3000 channels split into 1440 + 1440 + 120.
    Decoder decoder(*peer, "ddp", 6);
    ASSERT_TRUE(decoder.ready());
    Create(R"([{"type":4,"address":")" + peer->peerAddress() + R"(","startChannel":101,"channelCount":3000}])");
    Frame();
    Frame();
    auto p = decoder.packets();
    ASSERT_EQ(p.size(), 6u);
    // startChannel counts from 1, so channel 101 is offset 100. The next packets follow 1440
    // further on each.
    const uint32_t offsets[] = { 100, 1540, 2980 };
    const int lengths[] = { 1440, 1440, 120 };
    for (int i = 0; i < 6; i++) {
        const int k = i % 3;
        SCOPED_TRACE(i);
        EXPECT_EQ(p[i]["version"].asInt(), 1);
        // Only the last packet of a frame carries the push flag, while the sequence below runs on
        // across both frames.
        EXPECT_EQ(p[i]["push"].asInt(), k == 2 ? 1 : 0);
        EXPECT_EQ(p[i]["sequence"].asInt(), i + 1);
        EXPECT_EQ(p[i]["dataType"].asInt(), 0);
        EXPECT_EQ(p[i]["destination"].asInt(), 1);
        EXPECT_EQ(p[i]["offset"].asUInt(), offsets[k]);
        EXPECT_EQ(p[i]["length"].asInt(), lengths[k]);
        EXPECT_EQ(p[i]["dataLength"].asInt(), lengths[k]);
        EXPECT_EQ(p[i]["data"][0].asInt(), channels[100 + 1440 * k]);
    }
}

TEST_F(WireFixture, KiNetPacketsOfBothVersionsMatchTheLayout) {
    // Two packets come from the first target, one for each of its universes, and one from the
    // second.
    Decoder decoder(*peer, "kinet", 3);
    ASSERT_TRUE(decoder.ready());
    Create(R"([{"type":6,"address":")" + peer->peerAddress() + R"(","id":257,"universeCount":2,"startChannel":1,
                "channelCount":512},
               {"type":7,"address":")" +
           peer->peerAddress() + R"(","id":1,"startChannel":2001,"channelCount":170}])");
    Frame();
    auto p = decoder.packets();
    ASSERT_EQ(p.size(), 3u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(p[i]["magic"].asUInt(), 0x4ADC0104u);
        EXPECT_EQ(p[i]["version"].asInt(), 1);
        EXPECT_EQ(p[i]["type"].asInt(), 0x0101);
        EXPECT_EQ(p[i]["sequence"].asInt(), 0);
        EXPECT_EQ(p[i]["port"].asInt(), 1 + i);
        EXPECT_EQ(p[i]["timer"].asUInt(), 0xFFFFFFFFu);
        // 21 bytes precede the 512 channels.
        EXPECT_EQ(p[i]["size"].asInt(), 533);
        EXPECT_EQ(p[i]["data"][0].asInt(), channels[512 * i]);
    }
    EXPECT_EQ(p[2]["type"].asInt(), 0x0108);
    // Both packets of the first target have sequence 0; the second target's packet has 1.
    EXPECT_EQ(p[2]["sequence"].asInt(), 1);
    EXPECT_EQ(p[2]["universe"].asUInt(), 0xFFFFFFFFu);
    EXPECT_EQ(p[2]["port"].asInt(), 1);
    EXPECT_EQ(p[2]["length"].asInt(), 512);
    EXPECT_EQ(p[2]["startCode"].asInt(), 0);
    // 170 channels after 24 bytes of header. The length field still says 512, so it does not
    // follow the channel count.
    EXPECT_EQ(p[2]["size"].asInt(), 194);
    EXPECT_EQ(p[2]["data"][0].asInt(), channels[2000]);
}

} // namespace
