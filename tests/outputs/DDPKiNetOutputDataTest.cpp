/*
 * Builds DDP, KiNet and Twinkly targets from JSON and checks the packets they queue, byte by byte,
 * and the configurations they refuse. Most tests go through Frame, which prepares one frame,
 * stamps it as sent and copies out the packets for one address. Targets keep their sequence
 * numbers and de-duplication state between frames, so the order and number of Frame calls matter.
 * Refused targets are recognised by their flags, by sending nothing, or by a warning in the list
 * shared by the whole process.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "DDP.h"
#include "KiNet.h"
#include "TargetTestSupport.h"
#include "Twinkly.h"
#include "Warnings.h"
#include "common.h"

using namespace targettest;

namespace {

// Bytes are widened to unsigned before the shift, so a first byte of 0x80 or more cannot run into
// the sign of an int. The bytes 00 00 05 A0 give 1440.
uint32_t Get32BE(const std::string& p, int at) {
    return (uint32_t(Byte(p, at)) << 24) | (uint32_t(Byte(p, at + 1)) << 16) | (uint32_t(Byte(p, at + 2)) << 8) |
           Byte(p, at + 3);
}
// Lowest byte first: 02 00 00 00 gives 2.
uint32_t Get32LE(const std::string& p, int at) {
    return Byte(p, at) | (uint32_t(Byte(p, at + 1)) << 8) | (uint32_t(Byte(p, at + 2)) << 16) |
           (uint32_t(Byte(p, at + 3)) << 24);
}
// Messages are filed under the address in network byte order, just as inet_addr returns it.
uint32_t Key(const char* address) {
    return inet_addr(address);
}

// Adds Frame to the shared UDP fixture. The channel data and the message list belong to the
// fixture, so a test can change a channel between two frames.
class TargetFixture : public UDPTargetFixture {
protected:
    void SetUp() override { FillChannels(8192, 7, 3); }
    // Old messages are cleared first, or the previous frame's packets would be counted again.
    // Stamping has to come before the packets are copied, because it completes what goes out.
    // Packets filed under another address are not returned, so a wrong destination shows up as a
    // missing packet.
    std::vector<std::string> Frame(UDPOutputData& t, const char* address) {
        msgs.clearMessages();
        t.PrepareData(channels.data(), msgs);
        StampAsSent(t);
        std::vector<std::string> packets;
        for (auto& m : msgs.GetMessages(Key(address))) {
            packets.push_back(Packet(m));
        }
        return packets;
    }
};

TEST_F(TargetFixture, DDPSplitsTheRangeIntoNumberedPacketsWithPushOnTheLast) {
    struct Case {
        const char* json;
        std::vector<uint32_t> offsets;
        std::vector<int> lengths;
    };
    // Type 4 sends absolute offsets, so channel 101 starts at 100 and goes on at 1540 and 2980;
    // type 5 starts at 0. A packet holds up to 1440 channels: 3000 = 1440 + 1440 + 120. A count of
    // 2880 fills two packets with no empty third one, and a count of 0 sends none.
    const Case cases[] = {
        { R"({"type":4,"address":"10.1.2.3","startChannel":101,"channelCount":3000})",
          { 100, 1540, 2980 },
          { 1440, 1440, 120 } },
        { R"({"type":5,"address":"10.1.2.3","startChannel":101,"channelCount":3000})",
          { 0, 1440, 2880 },
          { 1440, 1440, 120 } },
        { R"({"type":4,"address":"10.1.2.3","startChannel":1,"channelCount":2880})", { 0, 1440 }, { 1440, 1440 } },
        { R"({"type":5,"address":"10.1.2.3","startChannel":1,"channelCount":0})", {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        DDPOutputData t(Target(c.json));
        EXPECT_TRUE(t.IsPingable());
        auto first = Frame(t, "10.1.2.3");
        auto second = Frame(t, "10.1.2.3");
        ASSERT_EQ(first.size(), c.offsets.size());
        ASSERT_EQ(second.size(), c.offsets.size());
        const int n = (int)c.offsets.size();
        for (int k = 0; k < n; k++) {
            const std::string& p = first[k];
            ASSERT_EQ(p.size(), size_t(10 + c.lengths[k]));
            // The lowest bit is the push flag and is set in the frame's last packet alone; a
            // receiver shows the data when it arrives.
            EXPECT_EQ(Byte(p, 0), k == n - 1 ? 0x41 : 0x40);
            EXPECT_EQ(Byte(p, 1), k + 1) << "sequence in the first frame";
            // Numbering goes on across frames: three packets carry 1, 2, 3 and then 4, 5, 6.
            EXPECT_EQ(Byte(second[k], 1), n + k + 1) << "sequence in the second frame";
            EXPECT_EQ(Byte(p, 2), 0);
            EXPECT_EQ(Byte(p, 3), 1);
            EXPECT_EQ(Get32BE(p, 4), c.offsets[k]);
            EXPECT_EQ((Byte(p, 8) << 8) | Byte(p, 9), c.lengths[k]);
            // The data comes from the configured start channel for both types; relative offsets
            // change the header and not the channels read.
            EXPECT_EQ(0, memcmp(p.data() + 10, channels.data() + t.startChannel - 1 + 1440 * k, c.lengths[k]));
        }
    }
    DDPOutputData t(Target(R"({"type":4,"address":"10.1.2.3","startChannel":1,"channelCount":100})"));
    // The comma operator makes sure the frame is prepared before its messages are fetched.
    auto m = (t.PrepareData(channels.data(), msgs), msgs.GetMessages(Key("10.1.2.3")));
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(Destination(m.back()), "10.1.2.3:4048");
}

TEST_F(TargetFixture, DDPSequenceRunsOneToFifteen) {
    DDPOutputData t(Target(R"({"type":4,"address":"10.1.2.3","startChannel":1,"channelCount":3000})"));
    std::vector<int> seen;
    // Six frames of three packets make 18, enough to pass the wrap: packet index 14 carries 15 and
    // index 15 carries 1 again. The number 0 is skipped.
    for (int f = 0; f < 6; f++) {
        for (auto& p : Frame(t, "10.1.2.3")) {
            seen.push_back(Byte(p, 1));
        }
    }
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i], int(i % 15) + 1) << "packet " << i;
    }
}

TEST_F(TargetFixture, DDPDeDuplicationStillSendsThePushPacket) {
    DDPOutputData t(Target(R"({"type":4,"address":"10.1.2.3","startChannel":1,"channelCount":3000,"deDuplicate":1})"));
    ASSERT_EQ(Frame(t, "10.1.2.3").size(), 3u);
    // An unchanged frame sends nothing at all, not even the push packet.
    EXPECT_TRUE(Frame(t, "10.1.2.3").empty()) << "nothing changed";
    // Channel index 5 lies in the first packet. The middle packet is unchanged and left out, while
    // the last one, at offset 2880, goes out unchanged because it carries the push flag.
    channels[5]++;
    auto sent = Frame(t, "10.1.2.3");
    ASSERT_EQ(sent.size(), 2u) << "the changed packet and the push packet";
    EXPECT_EQ(Get32BE(sent[0], 4), 0u);
    EXPECT_EQ(Get32BE(sent[1], 4), 2880u);
    EXPECT_EQ(Byte(sent[1], 0), 0x41);
}

TEST_F(TargetFixture, KiNetHeadersOfBothVersions) {
    KiNetOutputData v2(Target(R"({"type":7,"address":"10.1.2.4","id":1,"startChannel":11,"channelCount":170})"));
    auto p2 = Frame(v2, "10.1.2.4");
    ASSERT_EQ(p2.size(), 1u);
    const std::string& p = p2[0];
    // A header of 24 bytes and 170 channels.
    ASSERT_EQ(p.size(), 194u);
    EXPECT_EQ(p.substr(0, 4), std::string("\x04\x01\xDC\x4A", 4));
    EXPECT_EQ(p.substr(4, 4), std::string("\x01\x00\x08\x01", 4));
    EXPECT_EQ(Get32LE(p, 8), 1u) << "first packet carries sequence 1";
    EXPECT_EQ(Get32LE(p, 12), 0xFFFFFFFFu);
    EXPECT_EQ(Byte(p, 16), 1) << "port";
    EXPECT_EQ(Byte(p, 20), 0x00);
    // The length is stored low byte first, so 00 02 reads as 0x0200 = 512.
    EXPECT_EQ(Byte(p, 21), 0x02) << "length 512 whatever the channel count";
    EXPECT_EQ(0, memcmp(p.data() + 24, channels.data() + 10, 170));
    // This call prepares a second frame, and the destination below is read from that frame's
    // messages.
    EXPECT_EQ(Get32LE(Frame(v2, "10.1.2.4")[0], 8), 2u);
    EXPECT_EQ(Destination(msgs.GetMessages(Key("10.1.2.4"))[0]), "10.1.2.4:6038");

    KiNetOutputData v1(Target(R"({"type":6,"address":"10.1.2.4","id":257,"universeCount":2,"startChannel":1,
                                   "channelCount":512})"));
    // Version 1 has a header of 21 bytes and sends a packet per universe, with the port counting
    // up from the wrapped id: 257 - 256 = 1, then 2.
    auto p1 = Frame(v1, "10.1.2.4");
    ASSERT_EQ(p1.size(), 2u);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(p1[i].size(), 21u + 512u);
        EXPECT_EQ(p1[i].substr(0, 8), std::string("\x04\x01\xDC\x4A\x01\x00\x01\x01", 8));
        EXPECT_EQ(Get32LE(p1[i], 8), 0u) << "version 1 sends no sequence";
        EXPECT_EQ(Byte(p1[i], 12), 1 + i) << "257 wraps to port 1";
        EXPECT_EQ(Get32LE(p1[i], 16), 0xFFFFFFFFu);
        EXPECT_EQ(Byte(p1[i], 20), 0);
        EXPECT_EQ(0, memcmp(p1[i].data() + 21, channels.data() + 512 * i, 512));
    }

    // The largest id a file can hold wraps to its ports like any other.
    KiNetOutputData top(Target(R"({"type":6,"address":"10.1.2.4","id":2147483647,"universeCount":2,"startChannel":1,
                                    "channelCount":512})"));
    auto pt = Frame(top, "10.1.2.4");
    ASSERT_EQ(pt.size(), 2u);
    // 2147483647 is 0x7FFFFFFF, whose low byte is 0xFF. The next port wraps to 0.
    EXPECT_EQ(Byte(pt[0], 12), 0xFF);
    EXPECT_EQ(Byte(pt[1], 12), 0x00);
}

TEST_F(TargetFixture, KiNetCountsAreClamped) {
    KiNetOutputData t(Target(R"({"type":6,"address":"10.1.2.4","id":0,"universeCount":300,"startChannel":1,
                                  "channelCount":600})"));
    // Counts are limited when the target is built, so the required range and the number of packets
    // follow the limited values: 255 universes of 512 channels end at index 130559.
    EXPECT_EQ(t.universeCount, 255);
    EXPECT_EQ(t.channelCount, 512);
    int first = -1, last = -1;
    t.GetRequiredChannelRange(first, last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 255 * 512 - 1);
    EXPECT_EQ(Frame(t, "10.1.2.4").size(), 255u);

    KiNetOutputData none(Target(R"({"type":6,"address":"10.1.2.4","universeCount":0,"startChannel":1,
                                     "channelCount":10})"));
    // A universe count of 0 is raised to 1.
    EXPECT_EQ(none.universeCount, 1);
}

TEST_F(TargetFixture, RangesOutsideTheChannelDataAreRefused) {
    // The channel data ends at channel 8388608. The first range would end at 8390999 and the
    // third, with two universes, at 8389623. The second starts at 0, although channels count from
    // 1.
    const char* bad[] = {
        R"({"type":4,"address":"10.1.2.3","startChannel":8388000,"channelCount":3000})",
        R"({"type":5,"address":"10.1.2.3","startChannel":0,"channelCount":10})",
        R"({"type":6,"address":"10.1.2.3","startChannel":8388600,"universeCount":2,"channelCount":512})",
    };
    for (const char* json : bad) {
        SCOPED_TRACE(json);
        std::unique_ptr<UDPOutputData> t;
        if (Target(json)["type"].asInt() < 6) {
            t = std::make_unique<DDPOutputData>(Target(json));
        } else {
            t = std::make_unique<KiNetOutputData>(Target(json));
        }
        EXPECT_FALSE(t->active);
        // A refused target can still be asked for a frame and must queue nothing.
        EXPECT_TRUE(Frame(*t, "10.1.2.3").empty());
    }
}

// Every target checks its channels against the end of the channel data
// alike: the last channel may be the buffer's last, one more is refused
// with a warning that names the target and its channels.
TEST_F(TargetFixture, EachTargetRefusesChannelsPastTheChannelDataNamingThem) {
    // The kept cases end exactly on the last channel, as in 8388600 + 9 - 1 = 8388608, and their
    // refused partners reach one channel further. A DDP target with no channels is kept even with
    // start 0, as there is nothing to read.
    struct Case {
        const char* json;
        const char* warning; // empty: the target is kept
    } cases[] = {
        { R"({"type":4,"startChannel":8388600,"channelCount":9})", "" },
        { R"({"type":4,"startChannel":8388600,"channelCount":10})",
          "DDP output Tree at channel 8388600 with 10 channels does not fit in the channel data - disabling output" },
        { R"({"type":4,"startChannel":0,"channelCount":0})", "" },
        { R"({"type":6,"startChannel":8388097,"universeCount":1,"channelCount":512})", "" },
        { R"({"type":6,"startChannel":8388098,"universeCount":1,"channelCount":512})",
          "KiNet output Tree at channel 8388098 does not fit in the channel data - disabling output" },
        { R"({"type":8,"startChannel":8388599,"channelCount":10})", "" },
        { R"({"type":8,"startChannel":8388600,"channelCount":10})",
          "Twinkly output Tree at channel 8388600 with 10 channels does not fit in the channel data - disabling "
          "output" },
        { R"({"type":8,"startChannel":0,"channelCount":10})",
          "Twinkly output Tree at channel 0 with 10 channels does not fit in the channel data - disabling output" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Json::Value config = Target(c.json);
        config["address"] = "10.1.2.3";
        config["description"] = "Tree";
        const int type = config["type"].asInt();
        const bool refused = *c.warning != 0;
        if (refused) {
            // An earlier test may have left the same text behind. Removing it first proves that
            // the warning found below comes from this target.
            WarningHolder::RemoveWarning(c.warning);
        }
        std::unique_ptr<UDPOutputData> t;
        if (type == 8) {
            t = std::make_unique<TwinklyOutputData>(config);
        } else if (type >= 6) {
            t = std::make_unique<KiNetOutputData>(config);
        } else {
            t = std::make_unique<DDPOutputData>(config);
        }
        EXPECT_EQ(t->active, !refused);
        if (refused) {
            EXPECT_TRUE(HasWarning(c.warning));
        }
    }
}

TEST_F(TargetFixture, UnresolvableAddressDisablesTheTarget) {
    // Host name rules such as those of inet_addr would read 1.2.3 as 1.2.0.3. Here the short form
    // has to be refused like the out-of-range 999.
    DDPOutputData d(Target(R"({"type":4,"address":"1.2.3","startChannel":1,"channelCount":10})"));
    KiNetOutputData k(Target(R"({"type":7,"address":"999.1.1.1","startChannel":1,"channelCount":10})"));
    for (UDPOutputData* t : { (UDPOutputData*)&d, (UDPOutputData*)&k }) {
        EXPECT_FALSE(t->valid);
        EXPECT_FALSE(t->active);
    }
    bool warned = false;
    for (auto& w : WarningHolder::GetWarnings()) {
        warned |= w == "Could not resolve host name 999.1.1.1 - disabling output";
    }
    EXPECT_TRUE(warned);
}

} // namespace
