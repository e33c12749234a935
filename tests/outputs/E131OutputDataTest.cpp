/*
 * Builds E1.31 targets from JSON and compares their packets with the expected bytes at fixed
 * offsets. PrepareData queues the packets and StampAsSent completes them, so it has to run before
 * sequence numbers or channels are read. Multicast universes share one message list, while a
 * unicast target is filed under a key of its own. Other tests follow one target over many frames,
 * or check that a bad configuration leaves it inactive with a warning.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "E131.h"
#include "TargetTestSupport.h"
#include "Warnings.h"
#include "common.h"
#include "settings.h"

using namespace targettest;

namespace {

// High byte first, the order E1.31 uses for its numbers. The casts keep bytes of 0x80 and more
// from turning negative.
int Get16(const std::string& p, int at) {
    return (static_cast<uint8_t>(p[at]) << 8) | static_cast<uint8_t>(p[at + 1]);
}

class E131Fixture : public UDPTargetFixture {
protected:
    void SetUp() override { FillChannels(4096, 7, 3); }
};

TEST_F(E131Fixture, MulticastUniversesCarryTheirChannelsAndHeaders) {
    E131OutputData t(Target(R"({"type":0,"id":1,"universeCount":3,"channelCount":512,"startChannel":1,
                                 "priority":100,"description":"m"})"));
    t.PrepareData(channels.data(), msgs);
    StampAsSent(t);
    // One key holds the multicast packets of all three universes although they go to different
    // group addresses, so the list is in universe order.
    auto& list = msgs.GetMessages(E131_MULTICAST_KEY);
    ASSERT_EQ(list.size(), 3u);
    for (int u = 0; u < 3; u++) {
        std::string p = Packet(list[u]);
        // 126 bytes come before the channels, and 512 channels follow.
        ASSERT_EQ(p.size(), 638u);
        // The group address ends in the high and the low byte of the universe number.
        EXPECT_EQ(Destination(list[u]), "239.255.0." + std::to_string(u + 1) + ":5568");
        EXPECT_EQ(Get16(p, 113), u + 1);
        EXPECT_EQ(0, memcmp(p.data() + 126, channels.data() + u * 512, 512)) << "universe " << u + 1;
        EXPECT_EQ(p.substr(4, 12), std::string("ASC-E1.17\0\0\0", 12));
        EXPECT_EQ(p.substr(22, 10), "VORTAN ZUV");
        EXPECT_EQ(static_cast<uint8_t>(p[108]), 100);
        EXPECT_EQ(static_cast<uint8_t>(p[111]), 1) << "first packet has sequence 1";
        EXPECT_EQ(p[125], 0);
        // The fixed fields between the ones patched per universe.
        EXPECT_EQ(p.substr(0, 4), std::string("\x00\x10\x00\x00", 4)) << "preamble and post-amble sizes";
        EXPECT_EQ(p.substr(18, 4), std::string("\x00\x00\x00\x04", 4)) << "root vector";
        EXPECT_EQ(p.substr(40, 4), std::string("\x00\x00\x00\x02", 4)) << "framing vector";
        EXPECT_EQ(p.substr(109, 2), std::string("\x00\x00", 2)) << "synchronisation address";
        EXPECT_EQ(p[112], 0) << "options";
        EXPECT_EQ(p.substr(117, 6), std::string("\x02\xa1\x00\x00\x00\x01", 6)) << "DMP vector to increment";
        std::string name = p.substr(44, 64);
        // The name field is 64 bytes long: 58 characters, then zeros to the end.
        EXPECT_EQ(name.find('\0'), 58u) << "source name of 58 characters";
        EXPECT_EQ(name.substr(58), std::string(6, '\0'));
        EXPECT_TRUE(std::none_of(name.begin(), name.begin() + 58, [](char c) { return islower(c); })) << name;
    }
    int first = 0, last = 0;
    t.GetRequiredChannelRange(first, last);
    EXPECT_EQ(first, 0);
    // Three universes of 512 channels, counted from 0 with the last one included.
    EXPECT_EQ(last, 1535);
}

TEST_F(E131Fixture, HeaderFieldsFollowChannelCountUniverseAndPriority) {
    // The three length fields hold 0x7000 plus the bytes from that field to the end of the packet.
    // With 170 channels the packet has 296 bytes: 296 - 16 = 0x118, 296 - 38 = 0x102 and 296 - 115
    // = 0xB5. The count is one more than the channels because of the start code. A missing
    // priority gives 0, and 300 keeps its low byte, 44.
    struct Case {
        const char* json;
        int root, framing, dmp, count, size, priority;
        const char* destination;
    } cases[] = {
        { R"({"type":0,"id":5,"channelCount":170,"startChannel":10})", 0x7118, 0x7102, 0x70B5, 171, 296, 0,
          "239.255.0.5:5568" },
        { R"({"type":0,"id":256,"channelCount":512,"startChannel":1,"priority":200})", 0x726e, 0x7258, 0x720b, 513, 638,
          200, "239.255.1.0:5568" },
        { R"({"type":1,"id":7,"channelCount":1,"startChannel":1,"address":"10.1.2.3","priority":300})", 0x706f, 0x7059,
          0x700c, 2, 127, 300 & 0xFF, "10.1.2.3:5568" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.json);
        E131OutputData t(Target(c.json));
        UDPOutputMessages m;
        t.PrepareData(channels.data(), m);
        StampAsSent(t); // the channels are written as the packet goes out
        ASSERT_EQ(m.messages.size(), 1u);
        // The single entry is taken whatever its key, as multicast and unicast cases are filed
        // differently.
        auto& list = m.messages.begin()->second;
        ASSERT_EQ(list.size(), 1u);
        std::string p = Packet(list[0]);
        EXPECT_EQ(static_cast<int>(p.size()), c.size);
        EXPECT_EQ(Get16(p, 16), c.root);
        EXPECT_EQ(Get16(p, 38), c.framing);
        EXPECT_EQ(Get16(p, 115), c.dmp);
        EXPECT_EQ(Get16(p, 123), c.count);
        EXPECT_EQ(static_cast<uint8_t>(p[108]), c.priority);
        EXPECT_EQ(Destination(list[0]), c.destination);
        EXPECT_EQ(0, memcmp(p.data() + 126, channels.data() + t.startChannel - 1, t.channelCount));
    }
}

// The source identifier is "VORTAN ZUV" and six bytes of the system's
// UUID, so that two players on one network are two sources.
TEST_F(E131Fixture, SourceIdentifierEndsWithTheSystemsOwnBytes) {
    // The setting is shared by the whole process and is put back at the end of the test.
    const std::string saved = getSetting("SystemUUID");
    // The UUID has to be set before the target is built and its frame prepared. The lambda returns
    // the 16 bytes of the source identifier, which start at offset 22.
    auto cid = [&](const std::string& uuid) {
        SetSetting("SystemUUID", uuid);
        E131OutputData t(Target(R"({"type":0,"id":1,"channelCount":16,"startChannel":1})"));
        UDPOutputMessages m;
        t.PrepareData(channels.data(), m);
        return Packet(m.GetMessages(E131_MULTICAST_KEY)[0]).substr(22, 16);
    };
    // The last twelve hex digits of the UUID become six bytes: 56789ABCDEF0 gives 56 78 9a bc de
    // f0.
    EXPECT_EQ(cid("12345678-9abc-def0-1234-56789ABCDEF0"), std::string("VORTAN ZUV\x56\x78\x9a\xbc\xde\xf0", 16));
    EXPECT_EQ(cid("00000000-0000-0000-0000-000000000001"), std::string("VORTAN ZUV\0\0\0\0\0\x01", 16));
    // A system without a UUID still gets bytes of its own.
    const std::string unknown = cid("Unknown");
    EXPECT_EQ(unknown.substr(0, 10), "VORTAN ZUV");
    EXPECT_NE(unknown.substr(10), std::string(6, '\0'));
    // Different texts have to give different bytes, so a fixed substitute would not do.
    EXPECT_NE(unknown, cid("Unknown too"));
    SetSetting("SystemUUID", saved);
}

TEST_F(E131Fixture, SequenceNumberWrapsAfter255) {
    E131OutputData t(Target(R"({"type":0,"id":1,"channelCount":16,"startChannel":1})"));
    std::vector<int> seen;
    // 257 frames of one packet are just enough to see 255, the wrap to 0, and 1 again. Unlike the
    // DDP sequence, this one does use 0.
    for (int frame = 0; frame < 257; frame++) {
        msgs.clearMessages();
        t.PrepareData(channels.data(), msgs);
        StampAsSent(t);
        seen.push_back(static_cast<uint8_t>(Packet(msgs.GetMessages(E131_MULTICAST_KEY)[0])[111]));
    }
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[254], 255);
    EXPECT_EQ(seen[255], 0);
    EXPECT_EQ(seen[256], 1);
}

TEST_F(E131Fixture, DeDuplicationSkipsAnUnchangedUniverseTenFramesInARow) {
    E131OutputData t(Target(R"({"type":0,"id":1,"universeCount":2,"channelCount":512,"startChannel":1,
                                 "deDuplicate":1})"));
    std::vector<size_t> counts;
    for (int frame = 0; frame < 13; frame++) {
        // Index 600 lies in the second universe, which covers 512 to 1023, so the first universe
        // never changes.
        channels[600] = static_cast<unsigned char>(frame); // universe 2 changes every frame
        msgs.clearMessages();
        t.PrepareData(channels.data(), msgs);
        auto& list = msgs.GetMessages(E131_MULTICAST_KEY);
        counts.push_back(list.size());
        if (frame >= 1 && frame <= 10) {
            // The one packet left has to be the changed universe and not the skipped one.
            EXPECT_EQ(Get16(Packet(list[0]), 113), 2) << "frame " << frame;
        }
    }
    // Sent in frame 0, skipped in 1..10, sent again in the 11th, then skipped.
    EXPECT_EQ(counts, (std::vector<size_t>{ 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1 }));
}

TEST_F(E131Fixture, BadConfigurationsAreRefusedWithAWarning) {
    // 20000 universes of 512 channels need 10240000 channels, more than the channel data holds. An
    // id given as text is refused as well and not read as 0.
    struct Case {
        const char* json;
        const char* warning;
    } cases[] = {
        { R"({"type":0,"id":9,"channelCount":513,"startChannel":1})",
          "E1.31 universe 9 has 513 channels, an E1.31 universe holds 1 to 512 - disabling output" },
        { R"({"type":1,"id":1,"channelCount":512,"startChannel":1,"address":"10.0.0.300"})",
          "Could not resolve host name 10.0.0.300 - disabling output" },
        // Nothing to look up: not told as a host name that did not resolve.
        { R"({"type":1,"id":1,"channelCount":512,"startChannel":1,"address":""})",
          "e1.31 target has no address - disabling output" },
        { R"({"type":0,"id":3,"channelCount":512,"startChannel":0})",
          "E1.31 universe 3 starts at channel 0 and does not fit in the channel data - disabling output" },
        { R"({"type":0,"id":4,"channelCount":512,"universeCount":20000,"startChannel":1})",
          "E1.31 universe 4 starts at channel 1 and does not fit in the channel data - disabling output" },
        { R"({"type":0,"id":"x","channelCount":512,"startChannel":1,"description":"d"})",
          "E1.31 output d: 'id' is not a number - disabling output" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.json);
        E131OutputData t(Target(c.json));
        EXPECT_FALSE(t.active);
        EXPECT_TRUE(HasWarning(c.warning)) << "warnings lack: " << c.warning;
        UDPOutputMessages m;
        t.PrepareData(channels.data(), m);
        // Either no list or an empty list is accepted; what counts is that no packet is queued.
        EXPECT_TRUE(m.messages.empty() || m.messages.begin()->second.empty());
        // Warnings outlive the target, so the text is removed to keep it from satisfying a later
        // check.
        WarningHolder::RemoveWarning(c.warning);
    }
    // A bad address never becomes broadcast.
    bool ok = true;
    // The result for a bad address is 0 and not the all-ones value inet_addr returns on failure,
    // which is the broadcast address. The flag starts out true, so the call itself must clear it.
    EXPECT_EQ(UDPOutputData::toInetAddr("10.0.0.300", ok), 0u);
    EXPECT_FALSE(ok);
    // The flag is still false from the call before, so success has to set it again.
    EXPECT_EQ(UDPOutputData::toInetAddr("10.0.0.3", ok), inet_addr("10.0.0.3"));
    EXPECT_TRUE(ok);
}

} // namespace
