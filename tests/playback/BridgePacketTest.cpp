// The bridge's configuration and packet handlers, driven directly with
// datagrams as the receive callbacks hand them over.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "MonotonicTime.h"
#include "Sequence.h"
#include "Warnings.h"
#include "common.h"
#include "e131bridge.h"
#include "settings.h"
#include "support/BridgePackets.h"
#include "support/TestSupport.h"
#include "version.h"

using namespace zuvtest;

namespace {

// Each test runs on its own Sequence and the same four configured rows. Datagrams go in through
// E131(), ArtNet() and DDP(). Results are read back as channel data from Frame() and as counters
// from Row() or Count().
class BridgePacketFixture : public ::testing::Test {
protected:
    // The rows expand to five entries in this order: 1 at channel 1, 2 at 513, 261 at 2001, 7 at
    // 3001 and 7 again at 4001. Start channels count from one, so channel 2001 is index 2000 in
    // Frame().
    void SetUp() override {
        seq = std::make_unique<Sequence>();
        sequence = seq.get();
        // The counters outlive a single test, so they are cleared before exact counts are
        // compared.
        ResetBytesReceived();
        // The opcode table is shared by the whole process and ArtNetOpcodesGoToTheirHandlers
        // removes entries from it, so both handlers are registered again for each test.
        AddArtNetOpcodeHandler(0x5000, Bridge_StoreArtNetData);
        AddArtNetOpcodeHandler(0x5200, Bridge_HandleArtNetSync);
        // Data live a minute: with the default second, a loaded machine
        // that stalls a test between storing and reading lets them expire.
        Load(R"({"channelInputs":[{"type":"universes","enabled":1,"timeout":60000,"universes":[
            {"active":1,"id":1,"universeCount":2,"startChannel":1,"channelCount":512,"type":0},
            {"active":1,"id":261,"startChannel":2001,"channelCount":100,"type":2},
            {"active":1,"id":7,"startChannel":3001,"channelCount":10,"type":1,"address":"10.0.0.9"},
            {"active":1,"id":7,"startChannel":4001,"channelCount":10,"type":3}]}]})");
    }
    // The global pointer is cleared before the object goes, so it is not left pointing at a
    // destroyed Sequence.
    void TearDown() override {
        sequence = nullptr;
        seq.reset();
    }
    static bool Load(const std::string& json) { return LoadInputUniverses(LoadJsonFromString(json)); }

    // The channels the output thread would see after the next frame.
    const uint8_t* Frame() {
        // The pointer returned leads into the Sequence's own data, not a copy. It is good only
        // until TearDown, and a later Frame() can change what it shows.
        sequence->ProcessSequenceData(0);
        return reinterpret_cast<const uint8_t*>(sequence->m_seqData);
    }
    // A counter of a row, 0 when the row is not shown; the sync and ignored
    // counts live for the whole process.
    static long Count(const std::string& id, const char* field) {
        Json::Value r = Row(id);
        return r.isNull() ? 0 : std::stol(r[field].asString());
    }
    // Ids are compared as text, so numbered universes and named rows such as "DDP" share one
    // lookup. The first match wins, so the second row for universe 7 has to be reached by index. A
    // null value means the row is not shown.
    static Json::Value Row(const std::string& id) {
        const Json::Value stats = GetE131UniverseBytesReceived();
        for (const auto& r : stats["universes"]) {
            if (r["id"].asString() == id) {
                return r;
            }
        }
        return Json::Value();
    }
    // The three wrappers stamp the packet with the current time and pass the handler's result
    // through. The tests expect true for a sync or a push, which ask for output at once, and false
    // for plain data.
    bool E131(const std::string& p) { return Bridge_StoreData(Bytes(p), (int)p.size(), MonotonicMS()); }
    bool ArtNet(const std::string& p) { return Bridge_ReceiveArtNetData(Bytes(p), (int)p.size(), MonotonicMS()); }
    bool DDP(const std::string& p) { return Bridge_StoreDDPData(Bytes(p), (int)p.size(), MonotonicMS()); }
    static const uint8_t* Bytes(const std::string& p) { return reinterpret_cast<const uint8_t*>(p.data()); }

    std::unique_ptr<Sequence> seq;
};

TEST(BridgeConfig, RowsExpandIntoUniversesInFileOrder) {
    struct Case {
        const char* name;
        const char* json;
        // True once an enabled block of type "universes" is present, even if it yields no usable
        // row.
        bool found;
        std::vector<std::pair<int, int>> universes; // id, start channel
    };
    // Expansion steps the id by one and the start by channelCount: id 10 with three universes of
    // 510 gives 1, 511 and 1021. In the bad rows case, 65535 with a count of 5 yields just one
    // universe, as the next id would be 65536.
    const Case cases[] = {
        { "universeCount expands",
          R"({"channelInputs":[{"type":"universes","enabled":1,"universes":[
              {"active":1,"id":10,"universeCount":3,"startChannel":1,"channelCount":510,"type":0}]}]})",
          true,
          { { 10, 1 }, { 11, 511 }, { 12, 1021 } } },
        { "unknown type drops the row only",
          R"({"channelInputs":[{"type":"universes","enabled":1,"universes":[
              {"active":1,"id":1,"startChannel":1,"channelCount":5,"type":5},
              {"active":0,"id":2,"startChannel":1,"channelCount":5,"type":0},
              {"active":1,"id":3,"startChannel":9,"channelCount":5,"type":3}]}]})",
          true,
          { { 3, 9 } } },
        { "disabled and foreign blocks",
          R"({"channelInputs":[
              {"type":"universes","enabled":0,"universes":[{"active":1,"id":1,"startChannel":1,"channelCount":5}]},
              {"type":"serial","enabled":1,"universes":[{"active":1,"id":2,"startChannel":1,"channelCount":5}]}]})",
          false,
          {} },
        { "enabled block without rows", R"({"channelInputs":[{"type":"universes","enabled":1}]})", true, {} },
        { "bad rows are skipped",
          R"({"channelInputs":[{"type":"universes","enabled":1,"universes":[
              {"active":1,"id":"x","startChannel":1,"channelCount":5,"type":0},
              {"active":1,"id":4,"startChannel":0,"channelCount":5,"type":0},
              {"active":1,"id":5,"startChannel":1,"channelCount":-5,"type":0},
              {"active":1,"id":70000,"startChannel":1,"channelCount":5,"type":0},
              "not an object",
              {"active":1,"id":65535,"universeCount":5,"startChannel":8388607,"channelCount":1,"type":0}]}]})",
          true,
          { { 65535, 8388607 } } },
        { "no inputs", R"({"channelInputs":"none"})", false, {} },
    };
    // The cases run in one process without a reset, so they also show that a load replaces the
    // earlier rows, even when it returns false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadInputUniverses(LoadJsonFromString(c.json)), c.found);
        std::vector<std::pair<int, int>> got;
        const Json::Value stats = GetE131UniverseBytesReceived();
        for (const auto& r : stats["universes"]) {
            // Named rows such as "Ignored" can be present from earlier tests, so only numeric ids
            // are compared.
            if (r["id"].isInt()) {
                got.emplace_back(r["id"].asInt(), r["startChannel"].asInt());
            }
        }
        EXPECT_EQ(got, c.universes);
    }
}

TEST(BridgeConfig, FileMissingOrUnparsable) {
    TempDir dir;
    setZUVMediaDir(dir.path());
    std::filesystem::create_directories(dir.path() + "/config");
    // The directory exists but the file does not, which must fail just as the unparsable file does
    // below.
    EXPECT_FALSE(LoadInputUniversesFromFile());
    writeFile(dir.path() + "/config/ci-universes.json", "{ not json");
    EXPECT_FALSE(LoadInputUniversesFromFile());
    const auto warnings = WarningHolder::GetWarnings();
    const std::string warning =
        "Could not parse " + dir.path() + "/config/ci-universes.json. Network input may not work.";
    // The warning is searched for in the list, since other warnings may be held there too.
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end());
    writeFile(dir.path() + "/config/ci-universes.json",
              R"({"channelInputs":[{"type":"universes","enabled":1,"timeout":250,"universes":[
                  {"active":1,"id":1,"startChannel":1,"channelCount":5,"type":0}]}]})");
    EXPECT_TRUE(LoadInputUniversesFromFile());
    int universes = 0;
    const Json::Value stats = GetE131UniverseBytesReceived();
    for (const auto& r : stats["universes"]) {
        universes += r["id"].isInt() ? 1 : 0;
    }
    EXPECT_EQ(universes, 1);
    // The media directory is global state, so it is not left on this test's temporary path.
    setZUVMediaDir("");
}

TEST_F(BridgePacketFixture, E131DataLandsAtTheUniverseStartChannel) {
    std::string data(512, '\0');
    for (int i = 0; i < 512; i++) {
        // A step of 3 repeats only after 256 bytes, so data shifted by a few channels would not
        // compare equal.
        data[i] = (char)(i * 3 + 1);
    }
    EXPECT_FALSE(E131(E131Packet(2, 1, data)));
    const uint8_t* ch = Frame();
    // Universe 2 is the second one expanded from the first row: 1 + 512 is channel 513, index 512.
    EXPECT_EQ(0, memcmp(ch + 512, data.data(), 512));
    EXPECT_EQ(ch[511], 0) << "universe 1 untouched";
    EXPECT_TRUE(HasBridgeData());
    EXPECT_EQ(Row("2")["packetsReceived"].asString(), "1");
    EXPECT_EQ(Row("2")["bytesReceived"].asString(), "512");
    EXPECT_LT(GetSecondsFromInputPacket(), 5.0);
}

TEST_F(BridgePacketFixture, ShortOrLyingE131PacketsStoreOnlyWhatTheyCarry) {
    // The full universe goes in first with another value, so that kept channels can be told from
    // overwritten ones.
    std::string full(512, '\x11');
    E131(E131Packet(1, 1, full));
    // Ten channels on the wire, a root length claiming a full universe.
    std::string p = E131Packet(1, 2, std::string(10, '\x22'));
    // The low twelve bits of 0x726e are 622, the root length of a 638-byte packet counted from
    // byte 16. The real packet has 136 bytes, so its true root length is 120.
    p[16] = 0x72;
    p[17] = 0x6e;
    E131(p);
    const uint8_t* ch = Frame();
    EXPECT_EQ(ch[0], 0x22);
    EXPECT_EQ(ch[9], 0x22);
    EXPECT_EQ(ch[10], 0x11) << "beyond the packet the earlier data stays";
    // 512 from the full packet plus the 10 really present in the second one.
    EXPECT_EQ(Row("1")["bytesReceived"].asString(), "522");

    // Truncated headers are errors, never reads past the datagram.
    for (size_t len : { 0, 10, 22, 100, 125 }) {
        // Channel data start at byte 126, after the start code at 125, so a length of 125 is just
        // one byte short. Each of the five lengths, the empty datagram included, adds one error.
        EXPECT_FALSE(E131(E131Packet(1, 3, "").substr(0, len)));
    }
    EXPECT_EQ(Row("E1.31 Errors")["errors"].asString(), "5");
}

TEST_F(BridgePacketFixture, E131SequenceGapsCountAsErrors) {
    struct Case {
        std::vector<int> sequence;
        int errors;
    };
    // After 255 both 0 and 1 are accepted. A break counts once however many packets are lost, and
    // a repeat counts as well: 1, 3, 4, 4 gives one error for the missing 2 and one for the second
    // 4.
    const Case cases[] = {
        { { 7 }, 0 },      { { 1, 2, 3 }, 0 },  { { 255, 0 }, 0 }, { { 255, 1 }, 0 },
        { { 255, 2 }, 1 }, { { 254, 255 }, 0 }, { { 254, 0 }, 1 }, { { 1, 3, 4, 4 }, 2 },
    };
    for (const auto& c : cases) {
        // The reset also forgets the last E1.31 sequence number, so the first packet of a case
        // cannot count as a gap after the previous case.
        ResetBytesReceived();
        for (int s : c.sequence) {
            E131(E131Packet(1, s, "abc"));
        }
        EXPECT_EQ(Row("1")["errors"].asString(), std::to_string(c.errors)) << ::testing::PrintToString(c.sequence);
    }
}

TEST_F(BridgePacketFixture, E131NonDataPackets) {
    // This count survives resets, so only its growth can be checked.
    long syncs = Count("E1.31 Sync", "packetsReceived");
    EXPECT_TRUE(E131(E131SyncPacket(1))) << "sync sends the frame at once";
    EXPECT_EQ(Count("E1.31 Sync", "packetsReceived"), syncs + 1);

    std::string other = E131SyncPacket(1);
    // Three packets, each with one byte changed: the framing vector of a sync, the root vector of
    // a data packet and the DMX start code. Each must count as an error and leave universe 1
    // without a packet.
    other[43] = 2;
    std::string vector = E131Packet(1, 1, "abc");
    vector[21] = 3;
    std::string startCode = E131Packet(1, 1, "abc");
    startCode[125] = 0xDD;
    for (const auto& p : { other, vector, startCode }) {
        EXPECT_FALSE(E131(p));
    }
    EXPECT_EQ(Row("E1.31 Errors")["errors"].asString(), "3");
    EXPECT_EQ(Row("1")["packetsReceived"].asString(), "0");
}

TEST_F(BridgePacketFixture, UnconfiguredUniversesAreCountedAsIgnored) {
    long packets = Count("Ignored", "packetsReceived");
    // The E1.31 packet below adds 210: its 100 channels plus the 110 bytes between byte 16 and the
    // channel data at 126. The Art-Net packet adds its 20 data bytes alone.
    long bytes = Count("Ignored", "bytesReceived");
    E131(E131Packet(99, 1, std::string(100, 'x')));
    ArtNet(ArtDmxPacket(98, 1, std::string(20, 'y')));
    EXPECT_EQ(Count("Ignored", "packetsReceived"), packets + 2);
    // E1.31 counts its root-layer length, Art-Net its data length.
    EXPECT_EQ(Count("Ignored", "bytesReceived"), bytes + 100 + 110 + 20);
    EXPECT_EQ(Row("Ignored")["startChannel"].asString(), "-");
}

TEST_F(BridgePacketFixture, LookupIsByNumberAcrossProtocolsFirstEntryWins) {
    // 0x0105: net 1, sub-universe 5 is universe 261, configured as Art-Net.
    ArtNet(ArtDmxPacket(0x0105, 1, std::string(100, '\x33')));
    // Row 261 has the type of an Art-Net universe, yet the E1.31 packet is stored there too and
    // overwrites the 0x33 bytes.
    E131(E131Packet(261, 1, std::string(100, '\x44')));
    EXPECT_EQ(Row("261")["packetsReceived"].asString(), "2");
    EXPECT_EQ(Frame()[2000], 0x44);

    E131(E131Packet(7, 1, std::string(10, '\x55')));
    ArtNet(ArtDmxPacket(7, 2, std::string(10, '\x66')));
    const uint8_t* ch = Frame();
    EXPECT_EQ(ch[3000], 0x66);
    EXPECT_EQ(ch[4000], 0) << "the second entry for universe 7 never gets data";
    auto rows = GetE131UniverseBytesReceived()["universes"];
    // Indexes 3 and 4 are the two entries for universe 7, after 1, 2 and 261. Row("7") would find
    // only the first.
    EXPECT_EQ(rows[3]["packetsReceived"].asString(), "2");
    EXPECT_EQ(rows[4]["packetsReceived"].asString(), "0");
}

TEST_F(BridgePacketFixture, ArtDmxStoresTheSmallerOfItsLengthAndTheUniverse) {
    std::string data(200, '\x77');
    ArtNet(ArtDmxPacket(261, 1, data));
    // Universe 261 has 100 channels, 2001 to 2100, so half of the 200 bytes is dropped and index
    // 2100 stays zero.
    EXPECT_EQ(Row("261")["bytesReceived"].asString(), "100");
    const uint8_t* ch = Frame();
    EXPECT_EQ(ch[2099], 0x77);
    EXPECT_EQ(ch[2100], 0);

    // A length field larger than the datagram: only the bytes present.
    std::string lying = ArtDmxPacket(1, 1, std::string(8, '\x12'));
    // The length is big-endian, so these two bytes claim 512 where 8 are present.
    lying[16] = 0x02;
    lying[17] = 0x00;
    ArtNet(lying);
    EXPECT_EQ(Row("1")["bytesReceived"].asString(), "8");
    // Truncated and foreign packets are dropped.
    for (size_t len : { 0, 11, 12, 17 }) {
        // The header takes 18 bytes, so 17 is the longest datagram that still lacks part of it.
        ArtNet(ArtDmxPacket(1, 2, "abc").substr(0, len));
    }
    std::string version = ArtDmxPacket(1, 2, "abc");
    version[11] = 13;
    std::string id = ArtDmxPacket(1, 2, "abc");
    id[0] = 'X';
    ArtNet(version);
    ArtNet(id);
    // The one packet counted is the one with the overlong length; the four truncated and two
    // altered ones leave no trace here.
    EXPECT_EQ(Row("1")["packetsReceived"].asString(), "1");
}

TEST_F(BridgePacketFixture, ArtNetOpcodesGoToTheirHandlers) {
    // SetUp has already registered both handlers. The single packet counted below shows that
    // adding one again replaces it instead of storing the data twice.
    AddArtNetOpcodeHandler(0x5000, Bridge_StoreArtNetData);
    AddArtNetOpcodeHandler(0x5200, Bridge_HandleArtNetSync);
    EXPECT_TRUE(ArtNet(ArtSyncPacket()));
    EXPECT_FALSE(ArtNet(ArtDmxPacket(1, 1, "abc")));
    EXPECT_EQ(Row("1")["packetsReceived"].asString(), "1");

    int calls = 0;
    // The lambda holds a reference to a local counter, so it must be out of the table before this
    // test returns. The length it expects is 18 header bytes plus 3 of data, and its result comes
    // back as the result of the receive call.
    AddArtNetOpcodeHandler(0x5000, [&](const uint8_t*, int len, int64_t) {
        calls++;
        return len == 21;
    });
    EXPECT_TRUE(ArtNet(ArtDmxPacket(1, 2, "abc"))) << "replaced handler sees the whole datagram";
    EXPECT_EQ(calls, 1);
    RemoveArtNetOpcodeHandler(0x5000);
    RemoveArtNetOpcodeHandler(0x5200);
    EXPECT_FALSE(ArtNet(ArtSyncPacket()));
    EXPECT_FALSE(ArtNet(ArtDmxPacket(1, 3, "abc")));
    EXPECT_EQ(calls, 1);
    // Puts the normal data handler back, since the table outlives the test.
    AddArtNetOpcodeHandler(0x5000, Bridge_StoreArtNetData);
}

// The DDP range of the statistics only ever widens, even across resets: this
// test relies on no earlier test of the binary storing DDP data above
// channel 3.
TEST_F(BridgePacketFixture, DDPDataStatisticsAndPush) {
    EXPECT_FALSE(DDP(DDPPacket(0, 0, "\x01\x02\x03", false)));
    EXPECT_EQ(Row("DDP")["startChannel"].asString(), "1-3");
    EXPECT_EQ(Row("DDP")["bytesReceived"].asString(), "3");
    EXPECT_TRUE(DDP(DDPPacket(0, 10, "\x04", true)));
    // The range spans from the lowest to the highest channel stored: offset 10 is channel 11, and
    // channels 4 to 10 are included although no data came for them.
    EXPECT_EQ(Row("DDP")["startChannel"].asString(), "1-11");
    const uint8_t* ch = Frame();
    EXPECT_EQ(ch[0], 1);
    EXPECT_EQ(ch[2], 3);
    EXPECT_EQ(ch[10], 4);

    // Timecode flag: the data start four bytes later.
    std::string tc = DDPPacket(0, 20, std::string("\0\0\0\0\x09", 5), false);
    tc[0] |= 0x10;
    // The length counts the single data byte, without the four timecode bytes in front of it.
    tc[9] = 1;
    DDP(tc);
    EXPECT_EQ(Frame()[20], 9);
}

TEST_F(BridgePacketFixture, DDPQueriesAreOnlyPrinted) {
    std::string status = DDPPacket(0, 0, "abc", false);
    status[0] |= 0x02;
    status[3] = (char)251;
    ::testing::internal::CaptureStdout();
    // The capture takes in all standard output until it is read, so anything else printed in
    // between would fail the exact comparison below.
    EXPECT_FALSE(DDP(status));
    std::string config = status;
    config[3] = (char)250;
    DDP(config);
    std::string other = status;
    // Here the query flag is off as well, so an unknown id on an ordinary packet is also printed
    // and not stored.
    other[0] = 0x40;
    other[3] = 5;
    DDP(other);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Query status packet: 251 \nQuery config packet: 250 \nUnknown packet: 5 \n");
    EXPECT_TRUE(Row("DDP").isNull());
}

TEST_F(BridgePacketFixture, DDPSequenceGaps) {
    struct Case {
        std::vector<int> sequence;
        int errors;
    };
    // Sequence numbers run from 1 to 15 and wrap to 1. A 0 means the packet carries none: in 3, 0,
    // 4 it is neither an error nor remembered, so 4 still follows 3.
    const Case cases[] = {
        { { 1, 2, 3 }, 0 }, { { 15, 1 }, 0 }, { { 15, 2 }, 1 }, { { 3, 0, 4 }, 0 }, { { 3, 5 }, 1 },
    };
    for (const auto& c : cases) {
        // The last sequence outlives a reset: start from the one before.
        DDP(DDPPacket(c.sequence[0] == 1 ? 15 : c.sequence[0] - 1, 0, "a", false));
        // Clears the error that the lead-in packet itself may have caused. Before 15, 1, for
        // instance, the jump from 3 to 14 counts as a gap.
        ResetBytesReceived();
        for (int s : c.sequence) {
            DDP(DDPPacket(s, 0, "a", false));
        }
        EXPECT_EQ(Row("DDP")["errors"].asString(), std::to_string(c.errors)) << ::testing::PrintToString(c.sequence);
    }
}

// This widens the DDP range to the last channel for the rest of the process, so it has to run
// after DDPDataStatisticsAndPush.
TEST_F(BridgePacketFixture, DDPNeverWritesOutsideTheChannelData) {
    std::string data(1000, '\x5A');
    DDP(DDPPacket(0, 8388608 - 4, data, false));
    const uint8_t* ch = Frame();
    EXPECT_EQ(ch[8388607], 0x5A) << "cut at the end of the buffer";
    EXPECT_EQ(Row("DDP")["bytesReceived"].asString(), "4");
    // Only the end of the range is checked, because its start depends on what earlier tests
    // stored.
    EXPECT_TRUE(endsWith(Row("DDP")["startChannel"].asString(), "-8388608"));

    // The first offset is just past the last channel. The second plus 1000 wraps to 984 in 32
    // bits, so a bounds check on a wrapped sum would take it for valid.
    for (uint32_t offset : { 8388608u, 0xFFFFFFF0u }) {
        DDP(DDPPacket(0, offset, data, false));
    }
    EXPECT_EQ(Row("DDP")["bytesReceived"].asString(), "4");
    // A length beyond the datagram stores what is there.
    std::string lying = DDPPacket(0, 100, "\x01\x02", false);
    // The length becomes 0x0502, or 1282, with two bytes present, which brings the total from 4 to
    // 6.
    lying[8] = 0x05;
    DDP(lying);
    EXPECT_EQ(Row("DDP")["bytesReceived"].asString(), "6");
    for (size_t len : { 0, 4, 9 }) {
        // The push flag is set in these packets, so false shows that a header shorter than 10
        // bytes is refused before the flag has effect.
        EXPECT_FALSE(DDP(DDPPacket(0, 0, "", true).substr(0, len)));
    }
}

TEST_F(BridgePacketFixture, ResetKeepsSyncAndIgnoredCounts) {
    // One packet of each kind makes every row checked below exist, so that a null row after the
    // reset means it was cleared.
    E131(E131Packet(1, 1, "abc"));
    E131(E131SyncPacket(1));
    E131(E131Packet(99, 1, "abc"));
    DDP(DDPPacket(1, 0, "abc", false));
    std::string bad = E131Packet(1, 1, "abc");
    bad[21] = 9;
    E131(bad);
    ResetBytesReceived();
    EXPECT_TRUE(Row("DDP").isNull());
    EXPECT_TRUE(Row("E1.31 Errors").isNull());
    // A configured universe keeps its row and goes back to zero, while the DDP and error rows
    // disappear.
    EXPECT_EQ(Row("1")["packetsReceived"].asString(), "0");
    EXPECT_FALSE(Row("E1.31 Sync").isNull());
    EXPECT_FALSE(Row("Ignored").isNull());
}

TEST(BridgeArtPoll, ReplyLayout) {
    SetSetting("HostName", "a-very-long-host-name-that-goes-on");
    // The buffer is left uninitialised, so the zero bytes checked below must have been written by
    // the builder.
    uint8_t r[ARTPOLLREPLY_LENGTH];
    Bridge_BuildArtPollReply(r, inet_addr("10.1.2.3"));
    // The opcode 0x2100 follows the id and its terminator, low byte first. The port at bytes 14
    // and 15 has the same order: 0x1936 is 6454.
    EXPECT_EQ(0, memcmp(r, "Art-Net\0\x00\x21", 10));
    EXPECT_EQ(0, memcmp(r + 10, "\x0a\x01\x02\x03", 4));
    EXPECT_EQ(r[14], 0x36);
    EXPECT_EQ(r[15], 0x19);
    EXPECT_EQ(r[16], atoi(getZUVMajorVersion()));
    EXPECT_EQ(r[17], atoi(getZUVMinorVersion()));
    // The short name has 18 bytes, 26 to 43, so 17 characters and a terminator fit. The long name
    // starts right after it at 44.
    EXPECT_EQ(std::string((char*)r + 26), "a-very-long-host-");
    EXPECT_EQ(std::string((char*)r + 44), "a-very-long-host-name-that-goes-on");
    EXPECT_EQ(r[172], 0);
    EXPECT_EQ(r[173], 4);
    EXPECT_EQ(0, memcmp(r + 174, "\xC0\xC0\xC0\xC0", 4));
    for (int i : { 18, 25, 108, 171, 178, 239 }) {
        EXPECT_EQ(r[i], 0) << "byte " << i;
    }
    SetSetting("HostName", "");
    // The same buffer is built again with the long name still in it, so the comparison also shows
    // that the shorter name is terminated.
    Bridge_BuildArtPollReply(r, 0);
    EXPECT_EQ(std::string((char*)r + 26), "ZUV");
}

} // namespace
