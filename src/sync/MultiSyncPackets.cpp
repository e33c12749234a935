/*
 * Turns control packets into bytes and back, for the sending and the receiving side alike. A
 * builder adds up the full size first, lets finish() accept it and write the header, and then
 * fills in the data behind it, so a refused packet leaves the buffer untouched. On the way in,
 * CheckControlPacket comes first; its Ok is what lets the readers work on the bytes. Numbers are
 * put together byte by byte, which keeps the format independent of the host's byte order. No state
 * is kept between calls.
 */
#include "MultiSyncPackets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

void putLE16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)(v >> 8);
}

void putLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

void putBE16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)(v & 0xFF);
}

uint16_t getLE16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t getLE32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t getBE16(const uint8_t* p) {
    return (uint16_t)((p[0] << 8) | p[1]);
}

// Sets type and data length once the packet's size is known; 0 when the
// packet would not fit.
size_t finish(uint8_t* buffer, size_t capacity, uint8_t type, size_t size) {
    // Checked before the first write. Callers must return at once on 0, since their own writes
    // have no further bounds check.
    if (size > capacity || size > CTRL_PKT_MAX_RECEIVE) {
        return 0;
    }
    InitControlPacket(buffer);
    buffer[4] = type;
    // The size field counts what follows the 7-byte header: a blank packet of 7 bytes stores 0, a
    // ping of 301 stores 294 (bytes 0x26 0x01).
    putLE16(buffer + 5, (uint16_t)(size - CTRL_PKT_HEADER_SIZE));
    return size;
}

// Copies a text with its zero byte; the caller checked the room.
size_t putText(uint8_t* at, const std::string& text) {
    memcpy(at, text.c_str(), text.size() + 1);
    return text.size() + 1;
}

// A zero-filled fixed-width field: the text is cut at the width.
void putField(uint8_t* at, const std::string& text, size_t width) {
    // No zero byte is written, so a text as long as the field ends only because the byte after it
    // is already zero. The ping layout leaves that byte free: a 64-byte host name at 19 ends at
    // 82, byte 83 stays zero and the next field starts at 84.
    memcpy(at, text.data(), std::min(text.size(), width));
}

// The zero-terminated text starting at offset; false when the datagram ends
// before the zero byte. offset moves past the zero.
bool takeText(const uint8_t* data, size_t length, size_t& offset, std::string& text) {
    if (offset >= length) {
        return false;
    }
    // The search is bounded by the datagram, so an unterminated text is reported rather than read
    // past the end. On failure neither offset nor text changes.
    const void* zero = memchr(data + offset, 0, length - offset);
    if (!zero) {
        return false;
    }
    size_t end = (size_t)((const uint8_t*)zero - data);
    text.assign((const char*)data + offset, end - offset);
    offset = end + 1;
    return true;
}

// A fixed-width text: up to the first zero, the width or the end of the
// datagram, whichever comes first.
std::string takeField(const uint8_t* data, size_t length, size_t offset, size_t width) {
    if (offset >= length) {
        return "";
    }
    size_t limit = std::min(width, length - offset);
    const void* zero = memchr(data + offset, 0, limit);
    size_t n = zero ? (size_t)((const uint8_t*)zero - (data + offset)) : limit;
    return std::string((const char*)data + offset, n);
}

} // namespace

std::string PingPacket::addressText() const {
    char text[16];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    return text;
}

void InitControlPacket(uint8_t* buffer) {
    memcpy(buffer, "ZUVD", 4);
    buffer[4] = 0;
    buffer[5] = 0;
    buffer[6] = 0;
}

uint8_t ControlPacketType(const uint8_t* data) {
    return data[4];
}

uint16_t ControlPacketDataLength(const uint8_t* data) {
    return getLE16(data + 5);
}

CtrlPktCheck CheckControlPacket(const uint8_t* data, size_t length) {
    // Tested ahead of the length, so even a one-byte datagram of 0xCC counts as Vortan instead of
    // too short.
    if (length >= 1 && (data[0] == 0xCC || data[0] == 0x55)) {
        return CtrlPktCheck::Vortan;
    }
    // Must come before the magic and length tests, which read bytes 0 to 6, and keeps the
    // subtraction below from wrapping.
    if (length < CTRL_PKT_HEADER_SIZE) {
        return CtrlPktCheck::TooShort;
    }
    if (memcmp(data, "ZUVD", 4) != 0) {
        return CtrlPktCheck::BadMagic;
    }
    if ((size_t)ControlPacketDataLength(data) != length - CTRL_PKT_HEADER_SIZE) {
        return CtrlPktCheck::LengthMismatch;
    }
    return CtrlPktCheck::Ok;
}

std::string ControlPacketCheckMessage(CtrlPktCheck check, const uint8_t* data, size_t length) {
    switch (check) {
    case CtrlPktCheck::TooShort:
        return "Error: Received control packet too short\n";
    case CtrlPktCheck::BadMagic:
        return "Error: Invalid Received Control Packet, missing 'ZUVD' header\n";
    case CtrlPktCheck::LengthMismatch: {
        char text[96];
        snprintf(text, sizeof(text), "Error: Expected %d data bytes, received %d\n", ControlPacketDataLength(data),
                 (int)(length - CTRL_PKT_HEADER_SIZE));
        return text;
    }
    default:
        return "";
    }
}

size_t BuildSyncPacket(uint8_t* buffer, size_t capacity, const SyncPacket& packet) {
    // 17 is the header plus action, file type, 4 bytes of frame number and 4 of seconds; the last
    // 1 is the name's zero byte. The name "a.vseq" gives 17 + 6 + 1 = 24 bytes.
    const size_t size = 17 + packet.filename.size() + 1;
    if (!finish(buffer, capacity, CTRL_PKT_SYNC, size)) {
        return 0;
    }
    buffer[7] = packet.action;
    buffer[8] = packet.fileType;
    putLE32(buffer + 9, packet.frameNumber);
    uint32_t bits;
    static_assert(sizeof(bits) == sizeof(packet.secondsElapsed));
    // The float travels as its bit pattern; copying it into an integer lets putLE32 fix the byte
    // order.
    memcpy(&bits, &packet.secondsElapsed, sizeof(bits));
    putLE32(buffer + 13, bits);
    putText(buffer + 17, packet.filename);
    return size;
}

size_t BuildBlankPacket(uint8_t* buffer, size_t capacity) {
    return finish(buffer, capacity, CTRL_PKT_BLANK, CTRL_PKT_HEADER_SIZE);
}

size_t BuildPluginDataPacket(uint8_t* buffer, size_t capacity, const std::string& name, const uint8_t* data,
                             size_t length) {
    // Sizes are summed in steps so a huge length cannot wrap the total.
    size_t size = CTRL_PKT_HEADER_SIZE + name.size() + 1;
    if (length > CTRL_PKT_MAX_RECEIVE || !finish(buffer, capacity, CTRL_PKT_PLUGIN, size + length)) {
        return 0;
    }
    putText(buffer + CTRL_PKT_HEADER_SIZE, name);
    // Plugin data may be empty; the pointer is then not touched and can be null.
    if (length) {
        memcpy(buffer + size, data, length);
    }
    return size + length;
}

size_t BuildCommandPacket(uint8_t* buffer, size_t capacity, const CommandPacket& packet) {
    size_t size = CTRL_PKT_HEADER_SIZE + 1 + packet.hosts.size() + 1 + packet.command.size() + 1;
    for (const auto& a : packet.args) {
        if (a.size() > CTRL_PKT_MAX_RECEIVE) {
            return 0;
        }
        size += a.size() + 1;
    }
    if (!finish(buffer, capacity, CTRL_PKT_ZUVCOMMAND, size)) {
        return 0;
    }
    buffer[7] = (uint8_t)(packet.args.size() & 0xFF);
    size_t at = 8;
    at += putText(buffer + at, packet.hosts);
    at += putText(buffer + at, packet.command);
    for (const auto& a : packet.args) {
        at += putText(buffer + at, a);
    }
    return size;
}

size_t BuildPingPacket(uint8_t* buffer, size_t capacity, const PingPacket& packet) {
    using namespace PingPktLayout;
    if (!finish(buffer, capacity, CTRL_PKT_PING, SIZE)) {
        return 0;
    }
    buffer[VERSION] = packet.pingVersion;
    buffer[SUBTYPE] = packet.subType;
    buffer[SYSTEM_TYPE] = packet.systemType;
    // The two version numbers are big-endian, unlike the size field and the numbers of a sync
    // packet: 9 is sent as 0 9.
    putBE16(buffer + MAJOR, packet.majorVersion);
    putBE16(buffer + MINOR, packet.minorVersion);
    buffer[MODE] = packet.mode;
    memcpy(buffer + ADDRESS, packet.address, 4);
    putField(buffer + HOSTNAME, packet.hostname, HOSTNAME_WIDTH);
    putField(buffer + VERSION_TEXT, packet.version, VERSION_WIDTH);
    putField(buffer + HARDWARE, packet.hardwareType, HARDWARE_WIDTH);
    putField(buffer + RANGES, packet.ranges, RANGES_WIDTH);
    return SIZE;
}

bool ReadSyncPacket(const uint8_t* data, size_t length, SyncPacket& packet) {
    // The header length is tested before the size field is read. 18 bytes are the 17 fixed ones
    // and at least the name's zero byte, which matches a data length of 11.
    if (length < CTRL_PKT_HEADER_SIZE || ControlPacketDataLength(data) <= 10 || length < 18) {
        return false;
    }
    packet.action = data[7];
    packet.fileType = data[8];
    packet.frameNumber = getLE32(data + 9);
    uint32_t bits = getLE32(data + 13);
    memcpy(&packet.secondsElapsed, &bits, sizeof(bits));
    size_t at = 17;
    // The number fields are already filled when this fails, so the caller must drop the packet on
    // false.
    return takeText(data, length, at, packet.filename);
}

bool ReadCommandTextPacket(const uint8_t* data, size_t length, std::string& text) {
    if (length <= CTRL_PKT_HEADER_SIZE || ControlPacketDataLength(data) == 0) {
        return false;
    }
    size_t at = CTRL_PKT_HEADER_SIZE;
    return takeText(data, length, at, text);
}

bool ReadPluginDataPacket(const uint8_t* data, size_t length, PluginDataPacket& packet) {
    size_t at = CTRL_PKT_HEADER_SIZE;
    if (!takeText(data, length, at, packet.name)) {
        return false;
    }
    packet.data = data + at;
    packet.length = (int)(length - at);
    return true;
}

bool ReadCommandPacket(const uint8_t* data, size_t length, CommandPacket& packet) {
    // The smallest command has the header, the count and the zero bytes of an empty host list and
    // an empty command: 7 + 1 + 2.
    if (length < 10) {
        return false;
    }
    const int count = data[7];
    size_t at = 8;
    if (!takeText(data, length, at, packet.hosts) || !takeText(data, length, at, packet.command)) {
        return false;
    }
    packet.args.clear();
    // A count larger than the texts present fails at the first one missing; bytes after the last
    // counted argument are ignored.
    for (int i = 0; i < count; ++i) {
        std::string arg;
        if (!takeText(data, length, at, arg)) {
            return false;
        }
        packet.args.push_back(std::move(arg));
    }
    return true;
}

PingCheck ReadPingPacket(const uint8_t* data, size_t length, PingPacket& packet) {
    using namespace PingPktLayout;
    // Read before any length test, so this relies on CheckControlPacket having accepted the
    // header.
    const uint16_t dataLength = ControlPacketDataLength(data);
    if (dataLength < MIN_DATA_LENGTH || length < CTRL_PKT_HEADER_SIZE + MIN_DATA_LENGTH) {
        return PingCheck::TooShort;
    }
    packet.pingVersion = data[VERSION];
    if (packet.pingVersion == 1 && dataLength != MIN_DATA_LENGTH) {
        return PingCheck::V1TooLong;
    }
    if (packet.pingVersion == 2 && dataLength > V2_MAX_DATA_LENGTH) {
        return PingCheck::V2TooLong;
    }
    packet.subType = data[SUBTYPE];
    packet.systemType = data[SYSTEM_TYPE];
    packet.majorVersion = getBE16(data + MAJOR);
    packet.minorVersion = getBE16(data + MINOR);
    packet.mode = data[MODE];
    memcpy(packet.address, data + ADDRESS, 4);
    packet.hostname = takeField(data, length, HOSTNAME, HOSTNAME_WIDTH);
    packet.version = takeField(data, length, VERSION_TEXT, VERSION_WIDTH);
    packet.hardwareType = takeField(data, length, HARDWARE, HARDWARE_WIDTH);
    // At exactly 169 data bytes the ranges are taken as absent, though the datagram reaches past
    // byte 166. With 214 data bytes the datagram is 221 long and takeField reads at most 221 - 166
    // = 55 bytes.
    packet.ranges = dataLength > MIN_DATA_LENGTH ? takeField(data, length, RANGES, RANGES_WIDTH) : "";
    return PingCheck::Ok;
}

std::string PingCheckMessage(PingCheck check, const uint8_t* data) {
    char text[64];
    switch (check) {
    case PingCheck::TooShort:
        return "ERROR: Invalid length of received Ping packet\n";
    case PingCheck::V1TooLong:
        snprintf(text, sizeof(text), "ERROR: Ping v1 packet too long: %d\n", ControlPacketDataLength(data));
        return text;
    case PingCheck::V2TooLong:
        snprintf(text, sizeof(text), "ERROR: Ping v2 packet too long %d\n", ControlPacketDataLength(data));
        return text;
    default:
        return "";
    }
}

void MarkSupersededSyncPackets(const uint8_t* const* packets, const size_t* lengths, size_t count, bool* superseded) {
    auto syncKey = [&](size_t i, SyncPacket& packet) {
        return lengths[i] > 0 && CheckControlPacket(packets[i], lengths[i]) == CtrlPktCheck::Ok &&
               ControlPacketType(packets[i]) == CTRL_PKT_SYNC && ReadSyncPacket(packets[i], lengths[i], packet);
    };
    for (size_t i = 0; i < count; ++i) {
        superseded[i] = false;
        SyncPacket mine;
        if (!syncKey(i, mine)) {
            continue;
        }
        // Compares each packet with those after it, so the last of its kind is kept. With sync
        // packets for frames 10, 11 and 12 of one file in a batch, 10 and 11 are marked. Frame
        // numbers play no part: the order in the batch decides.
        for (size_t j = i + 1; j < count && !superseded[i]; ++j) {
            SyncPacket later;
            superseded[i] = syncKey(j, later) && later.action == mine.action && later.fileType == mine.fileType &&
                            later.filename == mine.filename;
        }
    }
}

bool IsSafeSyncFilename(const std::string& name) {
    // The dots are looked for anywhere in the name, so "show..2.vseq" is refused too.
    return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}
