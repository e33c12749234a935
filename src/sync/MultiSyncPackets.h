#pragma once

// The wire format of the multi-system control packets on UDP 32320: every
// packet starts with the 7-byte header "ZUVD", type, data length (16-bit
// little-endian). Builders write into a caller's zero-filled buffer and
// refuse what would not fit; readers take a received datagram and never
// look past its end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int MULTISYNC_PORT = 32320;
constexpr const char* MULTISYNC_MULTICAST_ADDRESS = "239.90.85.86";

constexpr size_t CTRL_PKT_HEADER_SIZE = 7;
// Senders stage packets in a zero-filled buffer of this size.
constexpr size_t CTRL_PKT_BUFFER_SIZE = 2048;
// A receiver reads at most this much of a datagram, so no packet is built
// longer.
constexpr size_t CTRL_PKT_MAX_RECEIVE = 1500;

enum CtrlPktType : uint8_t {
    CTRL_PKT_CMD = 0,
    CTRL_PKT_SYNC = 1,
    CTRL_PKT_EVENT = 2, // reserved, ignored
    CTRL_PKT_BLANK = 3,
    CTRL_PKT_PING = 4,
    CTRL_PKT_PLUGIN = 5,
    CTRL_PKT_ZUVCOMMAND = 6,
};

enum SyncPktAction : uint8_t {
    SYNC_PKT_START = 0,
    SYNC_PKT_STOP = 1,
    SYNC_PKT_SYNC = 2,
    SYNC_PKT_OPEN = 3,
};

enum SyncPktFileType : uint8_t {
    SYNC_FILE_SEQ = 0,
    SYNC_FILE_MEDIA = 1,
};

// Byte offsets inside a ping packet.
namespace PingPktLayout {
constexpr size_t VERSION = 7;
constexpr size_t SUBTYPE = 8;
constexpr size_t SYSTEM_TYPE = 9;
constexpr size_t MAJOR = 10;
constexpr size_t MINOR = 12;
constexpr size_t MODE = 14;
constexpr size_t ADDRESS = 15;
constexpr size_t HOSTNAME = 19;
constexpr size_t HOSTNAME_WIDTH = 64;
constexpr size_t VERSION_TEXT = 84;
constexpr size_t VERSION_WIDTH = 40;
constexpr size_t HARDWARE = 125;
constexpr size_t HARDWARE_WIDTH = 40;
constexpr size_t RANGES = 166;
constexpr size_t RANGES_WIDTH = 120;
constexpr size_t SIZE = 301;              // version 3 as this system sends it
constexpr uint16_t MIN_DATA_LENGTH = 169; // everything up to the ranges
constexpr uint16_t V2_MAX_DATA_LENGTH = 214;
} // namespace PingPktLayout

struct SyncPacket {
    uint8_t action = 0;
    uint8_t fileType = 0;
    uint32_t frameNumber = 0;
    float secondsElapsed = 0.0f;
    std::string filename;
};

struct PingPacket {
    uint8_t pingVersion = 3;
    uint8_t subType = 0; // 0 announcement, 1 discover
    uint8_t systemType = 0;
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    uint8_t mode = 0; // system mode, bit 0x04 when the sender sends sync
    uint8_t address[4] = { 0, 0, 0, 0 };
    std::string hostname;
    std::string version;
    std::string hardwareType;
    std::string ranges;

    // "a.b.c.d" from the address bytes.
    std::string addressText() const;
};

struct CommandPacket {
    std::string hosts;
    std::string command;
    std::vector<std::string> args;
};

struct PluginDataPacket {
    std::string name;
    const uint8_t* data = nullptr; // inside the received datagram
    int length = 0;
};

// Why a received datagram is refused, in the order the checks run.
enum class CtrlPktCheck {
    Ok,
    Vortan,         // first byte 0xCC or 0x55: not a control packet at all
    TooShort,       // under 7 bytes
    BadMagic,       // not "ZUVD"
    LengthMismatch, // datagram length is not data length + 7
};

// The header checks every datagram goes through, in order.
CtrlPktCheck CheckControlPacket(const uint8_t* data, size_t length);
// The log line of a refusal (empty for Ok and Vortan); the length mismatch
// names both lengths.
std::string ControlPacketCheckMessage(CtrlPktCheck check, const uint8_t* data, size_t length);

uint8_t ControlPacketType(const uint8_t* data);
uint16_t ControlPacketDataLength(const uint8_t* data);

// Writes the magic and zeroes type and data length.
void InitControlPacket(uint8_t* buffer);

// Builders: the packet's length, or 0 when it would not fit in capacity or
// in what a receiver reads. The buffer must be zero-filled.
size_t BuildSyncPacket(uint8_t* buffer, size_t capacity, const SyncPacket& packet);
size_t BuildBlankPacket(uint8_t* buffer, size_t capacity);
size_t BuildPluginDataPacket(uint8_t* buffer, size_t capacity, const std::string& name, const uint8_t* data,
                             size_t length);
size_t BuildCommandPacket(uint8_t* buffer, size_t capacity, const CommandPacket& packet);
// Texts longer than their fields are cut.
size_t BuildPingPacket(uint8_t* buffer, size_t capacity, const PingPacket& packet);

// Readers of packets that passed CheckControlPacket. False when a field does
// not fit in the datagram: a text without its zero byte, a data length too
// short for the packet kind.

// Data length above 10 and a terminated file name.
bool ReadSyncPacket(const uint8_t* data, size_t length, SyncPacket& packet);
// Data length above 0 and a text terminated inside the datagram.
bool ReadCommandTextPacket(const uint8_t* data, size_t length, std::string& text);
// A name terminated inside the datagram; the data are the bytes after it.
bool ReadPluginDataPacket(const uint8_t* data, size_t length, PluginDataPacket& packet);
// The host list, the name and exactly as many arguments as the count says.
bool ReadCommandPacket(const uint8_t* data, size_t length, CommandPacket& packet);

enum class PingCheck {
    Ok,
    TooShort,  // data length below 169
    V1TooLong, // version 1 with a data length other than 169
    V2TooLong, // version 2 with a data length above 214
};
PingCheck ReadPingPacket(const uint8_t* data, size_t length, PingPacket& packet);
// The log line of a refused ping.
std::string PingCheckMessage(PingCheck check, const uint8_t* data);

// Within one batch of received datagrams, marks each sync packet that a
// later sync packet of the batch supersedes: same action, file type and
// file name. Only well-formed sync packets count on either side, so a
// malformed datagram never hides a good one.
void MarkSupersededSyncPackets(const uint8_t* const* packets, const size_t* lengths, size_t count, bool* superseded);

// A file name from a sync packet that may be handed to the player: not
// empty, no directory part and no "..".
bool IsSafeSyncFilename(const std::string& name);
