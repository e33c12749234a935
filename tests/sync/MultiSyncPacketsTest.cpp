// The control-packet codec byte for byte: golden packets, the order and
// texts of the refusals, and datagrams whose fields run past their end.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MultiSyncPackets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Values come in as ints so that characters, small numbers and hex bytes can share one braced list
// without narrowing errors. The cast keeps only the low eight bits of each.
Bytes bytes(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) {
        b.push_back((uint8_t)v);
    }
    return b;
}

// With `zero` false the text lacks its terminator, which is how the refusal tests make a field
// that runs to the very end of a packet.
Bytes text(const std::string& s, bool zero = true) {
    Bytes b(s.begin(), s.end());
    if (zero) {
        b.push_back(0);
    }
    return b;
}

// The left side is taken by value and extended, so a chain such as count + hosts + command appends
// the parts in the order written and leaves the named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A header with the data length the bytes after it really have.
Bytes packet(int type, const Bytes& data) {
    // The length goes low byte first: 294 data bytes (0x0126) become 0x26, 0x01. Because it is
    // computed from `data`, a packet made here has a consistent header, and a reader that refuses
    // it must be objecting to the fields.
    return bytes({ 'Z', 'U', 'V', 'D', type, (int)(data.size() & 0xFF), (int)(data.size() >> 8) }) + data;
}

// Runs a builder on a zeroed buffer of full size and keeps only the bytes it reports as written. A
// builder that refuses returns 0, which gives an empty vector here, so a comparison with golden
// bytes fails instead of passing on leftovers.
template <typename Build>
Bytes built(Build build) {
    uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
    size_t n = build(buffer, sizeof(buffer));
    return Bytes(buffer, buffer + n);
}

// Makes a ping whose header is consistent and whose fields are all zero except the version.
// `dataLength` must be at least 1, as the version is the first byte after the seven header bytes.
// A data length of 169 gives a packet of 176 bytes.
Bytes pingWithDataLength(int version, int dataLength) {
    Bytes p(CTRL_PKT_HEADER_SIZE + dataLength, 0);
    memcpy(p.data(), "ZUVD", 4);
    p[4] = CTRL_PKT_PING;
    p[5] = (uint8_t)(dataLength & 0xFF);
    p[6] = (uint8_t)(dataLength >> 8);
    p[PingPktLayout::VERSION] = (uint8_t)version;
    return p;
}

} // namespace

// Golden bytes catch what a round trip can't: a builder and a reader that share the same wrong
// layout. Frame number and seconds go low byte first, so 0x01020304 is sent as 04 03 02 01. The
// data length 17 is one byte of action, one of file type, four of frame, four of seconds and seven
// of name with its zero.
TEST(MultiSyncPackets, SyncPacketGoldenBytesAndReadBack) {
    SyncPacket in;
    in.action = SYNC_PKT_SYNC;
    in.fileType = SYNC_FILE_MEDIA;
    in.frameNumber = 0x01020304;
    in.secondsElapsed = 1.5f; // 0x3FC00000
    in.filename = "song.m";
    Bytes p = built([&](uint8_t* b, size_t n) { return BuildSyncPacket(b, n, in); });
    // Six characters of name: 24 bytes, data length 17.
    EXPECT_EQ(p, bytes({ 'Z', 'U', 'V', 'D', 1, 17, 0, 2, 1, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0xC0, 0x3F }) +
                     text("song.m"));
    ASSERT_EQ(CheckControlPacket(p.data(), p.size()), CtrlPktCheck::Ok);
    SyncPacket out;
    ASSERT_TRUE(ReadSyncPacket(p.data(), p.size(), out));
    EXPECT_EQ(out.action, in.action);
    EXPECT_EQ(out.fileType, in.fileType);
    EXPECT_EQ(out.frameNumber, in.frameNumber);
    EXPECT_EQ(out.secondsElapsed, in.secondsElapsed);
    EXPECT_EQ(out.filename, in.filename);
}

TEST(MultiSyncPackets, BlankPluginAndCommandGoldenBytes) {
    EXPECT_EQ(built([](uint8_t* b, size_t n) { return BuildBlankPacket(b, n); }),
              bytes({ 'Z', 'U', 'V', 'D', 3, 0, 0 }));

    const uint8_t one = 0xAB;
    Bytes plugin = built([&](uint8_t* b, size_t n) { return BuildPluginDataPacket(b, n, "p", &one, 1); });
    // A one-character name and data length 2 leave one data byte, at offset 9.
    EXPECT_EQ(plugin, bytes({ 'Z', 'U', 'V', 'D', 5, 3, 0, 'p', 0, 0xAB }));
    // The reader hands out a pointer into the packet and copies no data, which the pointer
    // comparison below pins down. The packet must therefore outlive `pd`. Offset 9 is seven header
    // bytes plus the name and its zero.
    PluginDataPacket pd;
    ASSERT_TRUE(ReadPluginDataPacket(plugin.data(), plugin.size(), pd));
    EXPECT_EQ(pd.name, "p");
    ASSERT_EQ(pd.length, 1);
    EXPECT_EQ(pd.data, plugin.data() + 9);

    // The empty second argument matters: it is sent as a lone zero byte and still counts, so the
    // count byte is 2 and the argument must come back as an empty string and not vanish.
    CommandPacket cmd{ "host1,10.0.0.2", "Volume Set", { "70", "" } };
    Bytes c = built([&](uint8_t* b, size_t n) { return BuildCommandPacket(b, n, cmd); });
    Bytes data = bytes({ 2 }) + text("host1,10.0.0.2") + text("Volume Set") + text("70") + text("");
    EXPECT_EQ(c, packet(CTRL_PKT_ZUVCOMMAND, data));
    CommandPacket back;
    ASSERT_TRUE(ReadCommandPacket(c.data(), c.size(), back));
    EXPECT_EQ(back.hosts, cmd.hosts);
    EXPECT_EQ(back.command, cmd.command);
    EXPECT_EQ(back.args, cmd.args);
}

// The count byte decides how many arguments are read, not the bytes that happen to follow. Surplus
// bytes are tolerated, while a count larger than the texts present refuses the whole packet.
TEST(MultiSyncPackets, CommandPacketReadsExactlyTheCountedArguments) {
    // Count 0: whatever follows the name is not an argument.
    Bytes extra = packet(CTRL_PKT_ZUVCOMMAND, bytes({ 0 }) + text("") + text("Stop Now") + text("stray"));
    CommandPacket p;
    ASSERT_TRUE(ReadCommandPacket(extra.data(), extra.size(), p));
    EXPECT_EQ(p.hosts, "");
    EXPECT_EQ(p.command, "Stop Now");
    EXPECT_TRUE(p.args.empty());
    // Count 3 with two arguments present: the third would be read past the end.
    Bytes missing = packet(CTRL_PKT_ZUVCOMMAND, bytes({ 3 }) + text("") + text("Cmd") + text("a") + text("b"));
    EXPECT_FALSE(ReadCommandPacket(missing.data(), missing.size(), p));
}

// The data length is sent low byte first, but the two version numbers go high byte first: 0x0102
// is sent as 01 02. The total of 301 is seven header bytes plus 294 of data, whatever the lengths
// of the texts, because each text sits at a fixed offset.
TEST(MultiSyncPackets, PingGoldenLayout) {
    PingPacket in;
    in.subType = 1;
    in.systemType = 0x41;
    in.majorVersion = 0x0102;
    in.minorVersion = 0x0304;
    in.mode = 6;
    in.address[0] = 10;
    in.address[1] = 99;
    in.address[2] = 1;
    in.address[3] = 200;
    in.hostname = std::string(64, 'h'); // fills its field, no zero of its own
    in.version = "7.5";
    in.hardwareType = std::string(50, 'm'); // cut at 40
    in.ranges = "0-99,200-299";
    Bytes p = built([&](uint8_t* b, size_t n) { return BuildPingPacket(b, n, in); });
    ASSERT_EQ(p.size(), 301u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 19),
              bytes({ 'Z', 'U', 'V', 'D', 4, 0x26, 0x01, 3, 1, 0x41, 0x01, 0x02, 0x03, 0x04, 6, 10, 99, 1, 200 }));
    // Exactly 64 characters lie at offsets 19 to 82, and the byte at 83 has to be zero or the name
    // would run into the version text at 84.
    EXPECT_EQ(std::string(p.begin() + 19, p.begin() + 83), in.hostname);
    EXPECT_EQ(p[83], 0);
    EXPECT_EQ(std::string((const char*)&p[84]), "7.5");
    // The length is given explicitly so that the check covers the 40 bytes at 125 to 164 alone.
    // The zero behind them at 165 is checked separately.
    EXPECT_EQ(std::string((const char*)&p[125], 40), std::string(40, 'm'));
    EXPECT_EQ(p[165], 0);
    EXPECT_EQ(std::string((const char*)&p[166]), "0-99,200-299");
    EXPECT_EQ(Bytes(p.begin() + 286, p.end()), Bytes(15, 0));

    PingPacket out;
    ASSERT_EQ(ReadPingPacket(p.data(), p.size(), out), PingCheck::Ok);
    // The test did not set a ping version in `in`, so the 3 read back is the value the packet
    // carries by default.
    EXPECT_EQ(out.pingVersion, 3);
    EXPECT_EQ(out.subType, 1);
    EXPECT_EQ(out.systemType, 0x41);
    EXPECT_EQ(out.majorVersion, 0x0102);
    EXPECT_EQ(out.minorVersion, 0x0304);
    EXPECT_EQ(out.mode, 6);
    EXPECT_EQ(out.addressText(), "10.99.1.200");
    EXPECT_EQ(out.hostname, in.hostname);
    EXPECT_EQ(out.version, "7.5");
    // This compares with the cut text and not with `in.hardwareType`: ten of the fifty characters
    // are lost on the way, without the builder refusing the packet.
    EXPECT_EQ(out.hardwareType, std::string(40, 'm'));
    EXPECT_EQ(out.ranges, "0-99,200-299");
}

// The rows sit on both sides of each limit. Version 1 is accepted at 169 data bytes and refused at
// 170, version 2 is accepted up to 214, and version 3 is accepted at 400. The unknown version 9 is
// accepted too, so a newer sender is still understood.
TEST(MultiSyncPackets, PingVersionsAndLengths) {
    struct Case {
        int version;
        int dataLength;
        PingCheck check;
        std::string message;
        bool ranges;
    } cases[] = {
        { 3, 168, PingCheck::TooShort, "ERROR: Invalid length of received Ping packet\n", false },
        { 1, 169, PingCheck::Ok, "", false },
        { 1, 170, PingCheck::V1TooLong, "ERROR: Ping v1 packet too long: 170\n", false },
        { 2, 169, PingCheck::Ok, "", false },
        { 2, 214, PingCheck::Ok, "", true },
        { 2, 215, PingCheck::V2TooLong, "ERROR: Ping v2 packet too long 215\n", false },
        { 3, 169, PingCheck::Ok, "", false },
        { 3, 400, PingCheck::Ok, "", true },
        { 9, 294, PingCheck::Ok, "", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + ", data length " + std::to_string(c.dataLength));
        Bytes p = pingWithDataLength(c.version, c.dataLength);
        // Ranges text where a receiver would find it, when the packet reaches it.
        if (p.size() > 170) {
            memcpy(&p[166], "1-8", 3);
        }
        PingPacket out;
        EXPECT_EQ(ReadPingPacket(p.data(), p.size(), out), c.check);
        // The message function gets the packet as well as the result, because two of the texts
        // quote the data length, such as 170 or 215. For an accepted ping the text is empty.
        EXPECT_EQ(PingCheckMessage(c.check, p.data()), c.message);
        if (c.check == PingCheck::Ok) {
            // The smallest packet here has 175 bytes, so "1-8" was written in every row. The
            // accepted rows with data length 169 must still yield empty ranges, which proves that
            // the reader goes by the length and not by what it finds at that offset.
            EXPECT_EQ(out.ranges, c.ranges ? "1-8" : "");
        }
    }
}

TEST(MultiSyncPackets, PingTextsStopAtTheDatagramEnd) {
    // Version 2 with data length 171: the ranges field has two bytes and
    // no zero; the reader stops at the end instead of reading on.
    Bytes p = pingWithDataLength(2, 171);
    p[166] = '5';
    p[167] = '6';
    PingPacket out;
    ASSERT_EQ(ReadPingPacket(p.data(), p.size(), out), PingCheck::Ok);
    EXPECT_EQ(out.ranges, "56");
}

TEST(MultiSyncPackets, HeaderChecksInOrder) {
    // Cutting the 301 bytes to 250 leaves the header announcing 294 data bytes with only 243
    // behind it, the two numbers the message must quote.
    Bytes shortPing = pingWithDataLength(3, 294);
    shortPing.resize(250);
    // The first byte is looked at before the size: a single 0xCC is a vortan packet, while three
    // bytes starting with 'Z' are too short. The announced length must match exactly, so one byte
    // too many is refused just like one too few.
    struct Case {
        const char* name;
        Bytes data;
        CtrlPktCheck check;
        std::string message;
    } cases[] = {
        { "vortan 0x55, 3 bytes", bytes({ 0x55, 1, 2 }), CtrlPktCheck::Vortan, "" },
        { "vortan 0xCC, 1 byte", bytes({ 0xCC }), CtrlPktCheck::Vortan, "" },
        { "3 other bytes", bytes({ 'Z', 'U', 'V' }), CtrlPktCheck::TooShort,
          "Error: Received control packet too short\n" },
        { "wrong magic", bytes({ 'Z', 'U', 'V', 'E', 3, 0, 0 }), CtrlPktCheck::BadMagic,
          "Error: Invalid Received Control Packet, missing 'ZUVD' header\n" },
        { "truncated ping", shortPing, CtrlPktCheck::LengthMismatch, "Error: Expected 294 data bytes, received 243\n" },
        { "huge data length", bytes({ 'Z', 'U', 'V', 'D', 1, 0xFF, 0xFF, 0 }), CtrlPktCheck::LengthMismatch,
          "Error: Expected 65535 data bytes, received 1\n" },
        { "bytes beyond the data length", bytes({ 'Z', 'U', 'V', 'D', 3, 0, 0, 9 }), CtrlPktCheck::LengthMismatch,
          "Error: Expected 0 data bytes, received 1\n" },
        { "blank", bytes({ 'Z', 'U', 'V', 'D', 3, 0, 0 }), CtrlPktCheck::Ok, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CtrlPktCheck check = CheckControlPacket(c.data.data(), c.data.size());
        EXPECT_EQ(check, c.check);
        EXPECT_EQ(ControlPacketCheckMessage(check, c.data.data(), c.data.size()), c.message);
    }
}

// Every text of a received packet must end inside the datagram: the
// receive buffer's spare zero byte must never be what ends a field.
TEST(MultiSyncPackets, FieldsRunningPastTheDatagramAreRefused) {
    // The ten fixed bytes are action, file type, frame number 1 and seconds 0, all valid, so that
    // only the name can cause the refusal. The next packet ends right after them and has no name
    // at all.
    Bytes syncNoZero = packet(CTRL_PKT_SYNC, bytes({ 0, 0, 1, 0, 0, 0, 0, 0, 0, 0 }) + text("abc", false));
    Bytes syncShort = packet(CTRL_PKT_SYNC, bytes({ 0, 0, 1, 0, 0, 0, 0, 0, 0, 0 }));
    Bytes commandNoZero = packet(CTRL_PKT_CMD, text("s", false));
    Bytes commandEmpty = packet(CTRL_PKT_CMD, {});
    Bytes pluginNoZero = packet(CTRL_PKT_PLUGIN, text("plugin", false));
    // These three break off one field later each time: in the hosts, in the command name, then in
    // the one argument announced. Every text needs its own end check, not just the first or last.
    Bytes hostsNoZero = packet(CTRL_PKT_ZUVCOMMAND, bytes({ 0 }) + text("host", false));
    Bytes nameNoZero = packet(CTRL_PKT_ZUVCOMMAND, bytes({ 0 }) + text("") + text("Cmd", false));
    Bytes argNoZero = packet(CTRL_PKT_ZUVCOMMAND, bytes({ 1 }) + text("") + text("Cmd") + text("arg", false));

    SyncPacket s;
    EXPECT_FALSE(ReadSyncPacket(syncNoZero.data(), syncNoZero.size(), s));
    EXPECT_FALSE(ReadSyncPacket(syncShort.data(), syncShort.size(), s));
    std::string t;
    EXPECT_FALSE(ReadCommandTextPacket(commandNoZero.data(), commandNoZero.size(), t));
    EXPECT_FALSE(ReadCommandTextPacket(commandEmpty.data(), commandEmpty.size(), t));
    PluginDataPacket pd;
    EXPECT_FALSE(ReadPluginDataPacket(pluginNoZero.data(), pluginNoZero.size(), pd));
    CommandPacket c;
    for (const Bytes* p : { &hostsNoZero, &nameNoZero, &argNoZero }) {
        EXPECT_FALSE(ReadCommandPacket(p->data(), p->size(), c));
    }

    // The counterpart of `commandNoZero`: the same text with its zero is read, so the refusal
    // above came from the missing terminator alone.
    Bytes good = packet(CTRL_PKT_CMD, text("s"));
    ASSERT_TRUE(ReadCommandTextPacket(good.data(), good.size(), t));
    EXPECT_EQ(t, "s");
}

TEST(MultiSyncPackets, BuildersRefuseWhatAReceiverCannotRead) {
    uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
    SyncPacket longest;
    // The 18 bytes besides the name are seven of header, ten fixed and the name's zero, so this
    // packet has exactly the largest receivable size. One more character must make the builder
    // return 0, its sign of refusal.
    longest.filename = std::string(CTRL_PKT_MAX_RECEIVE - 18, 'x');
    EXPECT_EQ(BuildSyncPacket(buffer, sizeof(buffer), longest), CTRL_PKT_MAX_RECEIVE);
    SyncPacket tooLong;
    tooLong.filename = longest.filename + "x";
    EXPECT_EQ(BuildSyncPacket(buffer, sizeof(buffer), tooLong), 0u);

    std::vector<uint8_t> data(CTRL_PKT_BUFFER_SIZE);
    EXPECT_EQ(BuildPluginDataPacket(buffer, sizeof(buffer), "p", data.data(), data.size()), 0u);
    // Adding this length to the seven header bytes and two of name wraps around to 8, which would
    // seem to fit. The builder has to refuse without relying on that sum, and before it reads from
    // `data`.
    EXPECT_EQ(BuildPluginDataPacket(buffer, sizeof(buffer), "p", data.data(), SIZE_MAX), 0u);

    // Four hundred arguments do not fit the single count byte, and at five bytes each with their
    // zeros they take 2000 bytes.
    CommandPacket many{ "", "Cmd", std::vector<std::string>(400, "abcd") };
    EXPECT_EQ(BuildCommandPacket(buffer, sizeof(buffer), many), 0u);
    // A small buffer is never written past either.
    uint8_t small[20] = {};
    // This packet needs 13 bytes: seven of header, the count, a zero for the empty hosts, and
    // "Cmd" with its zero. A limit of 12 is therefore one byte too small.
    CommandPacket fits{ "", "Cmd", {} };
    EXPECT_EQ(BuildCommandPacket(small, 12, fits), 0u);
    EXPECT_EQ(BuildCommandPacket(small, sizeof(small), fits), 13u);
}

TEST(MultiSyncPackets, LaterSyncPacketOfTheSameKindSupersedes) {
    auto sync = [](int action, int fileType, const std::string& name) {
        SyncPacket p;
        p.action = (uint8_t)action;
        p.fileType = (uint8_t)fileType;
        p.filename = name;
        return built([&](uint8_t* b, size_t n) { return BuildSyncPacket(b, n, p); });
    };
    Bytes broken = sync(SYNC_PKT_SYNC, SYNC_FILE_SEQ, "a.vseq");
    broken.pop_back(); // name without its zero, and one byte short
    // A packet is marked when a later one in the batch carries a position for the same file and
    // file type. Action 2 is a position (SYNC_PKT_SYNC); open and start are kept, since each asks
    // for something the next packet doesn't repeat.
    struct Case {
        const char* name;
        std::vector<Bytes> batch;
        std::vector<bool> superseded;
    } cases[] = {
        { "three positions: the last counts",
          { sync(2, 0, "a.vseq"), sync(2, 0, "a.vseq"), sync(2, 0, "a.vseq") },
          { true, true, false } },
        { "sequence then media position", { sync(2, 0, "a.vseq"), sync(2, 1, "a.mp3") }, { false, false } },
        { "another file is no newer position", { sync(2, 0, "a.vseq"), sync(2, 0, "b.vseq") }, { false, false } },
        { "open then start", { sync(3, 0, "a.vseq"), sync(0, 0, "a.vseq") }, { false, false } },
        { "a malformed later packet hides nothing", { sync(2, 0, "a.vseq"), broken }, { false, false } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointers refer to the vectors in `c.batch`, which stay untouched until the call is
        // done.
        std::vector<const uint8_t*> packets;
        std::vector<size_t> lengths;
        for (const auto& b : c.batch) {
            packets.push_back(b.data());
            lengths.push_back(b.size());
        }
        // The array starts uninitialised, so the function must write false as well as true for
        // each packet. It also has to be at least as long as the largest batch, here three.
        bool superseded[12];
        MarkSupersededSyncPackets(packets.data(), lengths.data(), packets.size(), superseded);
        EXPECT_EQ(std::vector<bool>(superseded, superseded + packets.size()), c.superseded);
    }
}

// A slash or two dots in a row refuse the name wherever they stand, so even the harmless "a..b" is
// turned down. Single dots and spaces pass, and the empty name does not.
TEST(MultiSyncPackets, SyncFileNamesStayInTheirDirectory) {
    for (const char* good : { "show.vseq", "My Song.mp3", "a.b.c" }) {
        EXPECT_TRUE(IsSafeSyncFilename(good)) << good;
    }
    for (const char* bad : { "", "../settings", "sub/show.vseq", "/etc/passwd", "..", "a..b" }) {
        EXPECT_FALSE(IsSafeSyncFilename(bad)) << bad;
    }
}
