/*
 * Builds the raw bytes of E1.31, Art-Net and DDP datagrams for tests. Fixed headers are filled in
 * by offset or appended in order, and the channel data follows unchanged.
 */
#include "support/BridgePackets.h"

namespace zuvtest {

namespace {

// Writes the high byte first; the string must already reach at + 1.
void put16(std::string& p, size_t at, int v) {
    p[at] = (char)((v >> 8) & 0xFF);
    p[at + 1] = (char)(v & 0xFF);
}

std::string ArtHeader(int opCode) {
    // The explicit length keeps the terminating zero, which is part of the identifier. The opcode
    // follows low byte first, so 0x5000 becomes 00 50.
    std::string p("Art-Net\0", 8);
    p += (char)(opCode & 0xFF);
    p += (char)(opCode >> 8);
    p += '\0';
    p += (char)14;
    return p;
}

} // namespace

std::string E131Packet(int universe, int sequence, const std::string& data) {
    std::string p(126, '\0');
    const int n = (int)data.size();
    put16(p, 0, 0x0010);
    p.replace(4, 12, std::string("ASC-E1.17\0\0\0", 12));
    // Each length counts from its own offset to the end of the packet: 126 - 16 = 110 here, then
    // 88 and 11, plus the data.
    put16(p, 16, 0x7000 | (n + 110));
    p[21] = 4;
    put16(p, 38, 0x7000 | (n + 88));
    p[43] = 2;
    p.replace(44, 4, "test");
    p[108] = 100;
    p[111] = (char)sequence;
    put16(p, 113, universe);
    put16(p, 115, 0x7000 | (n + 11));
    p[117] = 2;
    p[118] = (char)0xA1;
    put16(p, 121, 1);
    // One more than the data, for the start code, the zero left at offset 125.
    put16(p, 123, n + 1);
    return p + data;
}

std::string E131SyncPacket(int syncUniverse) {
    std::string p(49, '\0');
    put16(p, 0, 0x0010);
    p.replace(4, 12, std::string("ASC-E1.17\0\0\0", 12));
    put16(p, 16, 0x7000 | 33);
    p[21] = 8;
    put16(p, 38, 0x7000 | 11);
    p[43] = 1;
    put16(p, 45, syncUniverse);
    return p;
}

std::string ArtDmxPacket(int universe, int sequence, const std::string& data) {
    std::string p = ArtHeader(0x5000);
    p += (char)sequence;
    p += '\0';
    p += (char)(universe & 0xFF);
    p += (char)((universe >> 8) & 0x7F);
    p += (char)((data.size() >> 8) & 0xFF);
    p += (char)(data.size() & 0xFF);
    return p + data;
}

std::string ArtSyncPacket() {
    return ArtHeader(0x5200) + std::string(2, '\0');
}

std::string ArtPollPacket() {
    return ArtHeader(0x2000) + std::string(2, '\0');
}

std::string DDPPacket(int sequence, uint32_t offset, const std::string& data, bool push) {
    std::string p(10, '\0');
    p[0] = (char)(0x40 | (push ? 1 : 0));
    p[1] = (char)(sequence & 0x0F);
    p[3] = 1;
    p[4] = (char)(offset >> 24);
    p[5] = (char)(offset >> 16);
    p[6] = (char)(offset >> 8);
    p[7] = (char)offset;
    put16(p, 8, (int)data.size());
    return p + data;
}

} // namespace zuvtest
