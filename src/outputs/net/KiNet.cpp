/*
 * Prepares one packet header per universe at construction and queues header and channels for a
 * single destination on every frame. The header layout depends on the type: 7 takes the version 2
 * template, any other value the version 1 template. The universe base class keeps the headers and
 * calls back here for the destination and for the stamp that advances the sequence number.
 */
#include "KiNet.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "log.h"

const std::string KiNetOutputData::KINET_TYPE = "KiNet";

namespace {

// Version 1 DMX-out: magic, version 1, type 0x0101, sequence 0, port,
// padding, flags, timer 0xFFFFFFFF, universe 0; little-endian fields.
const unsigned char KINET_V1_TEMPLATE[KINET_V1_HEADER_LENGTH] = {
    0x04, 0x01, 0xDC, 0x4A, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
};
// Offset of the low byte of the port, the one byte patched in each copy of the template.
constexpr int KINET_V1_PORT_INDEX = 12;

// Version 2 port-out: magic, version 1, type 0x0108, sequence, universe
// 0xFFFFFFFF, port, padding, flags, length 512, start code 0.
const unsigned char KINET_V2_TEMPLATE[KINET_V2_HEADER_LENGTH] = {
    0x04, 0x01, 0xDC, 0x4A, 0x01, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
};
constexpr int KINET_V2_SEQUENCE_INDEX = 8;
constexpr int KINET_V2_PORT_INDEX = 16;

} // namespace

KiNetOutputData::KiNetOutputData(const Json::Value& config) : UniverseOutputData(config) {
    JsonFieldReader r(config);
    universe = r.getInt("id");
    universeCount = r.getInt("universeCount", 1);
    // The count is kept within 1 to 255 and the channels at 512 or fewer before the range check,
    // which therefore judges what would really be sent, at most 130560 channels.
    universeCount = std::max(1, std::min(universeCount, KINET_MAX_UNIVERSES));
    channelCount = std::min(channelCount, KINET_MAX_CHANNELS);

    if (!r.ok() || channelCount < 0 || !ChannelsFit(static_cast<int64_t>(universeCount) * channelCount)) {
        Refuse(DoesNotFit("KiNet output " + description + " at channel " + std::to_string(startChannel)));
        // Leaves no universes, matching the headers that were not built, so PrepareData returns
        // early.
        universeCount = 0;
        return;
    }

    in_addr_t a = ResolveAddress();
    destination.sin_family = AF_INET;
    destination.sin_port = htons(KINET_DEST_PORT);
    destination.sin_addr.s_addr = a;

    const int len = headerLength();
    // Consecutive universes get consecutive ports: id 254 with three universes gives 254, 255 and
    // 0.
    for (int i = 0; i < universeCount; i++) {
        auto header = std::make_unique<unsigned char[]>(len);
        // Only the low byte is the port: counted unsigned, so an id at the
        // top of the file's range wraps like any other.
        const unsigned char port = (unsigned char)((static_cast<unsigned>(universe) + i) & 0xFFu);
        // This test must agree with headerLength(), as len is both the size of the buffer and the
        // number of bytes copied from the template.
        if (type == 7) {
            memcpy(header.get(), KINET_V2_TEMPLATE, len);
            header[KINET_V2_PORT_INDEX] = port;
        } else {
            memcpy(header.get(), KINET_V1_TEMPLATE, len);
            header[KINET_V1_PORT_INDEX] = port;
        }
        AddUniverse(std::move(header), len);
    }
}

KiNetOutputData::~KiNetOutputData() {
}

bool KiNetOutputData::IsPingable() {
    return true;
}

void KiNetOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || universeCount < 1) {
        return;
    }
    QueueUniverses(channelData, msgs.GetMessages(destination.sin_addr.s_addr));
}

sockaddr_in* KiNetOutputData::UniverseDestination(int) {
    return &destination;
}

void KiNetOutputData::StampUniverse(unsigned char* header) {
    // Version 1 headers keep their sequence of 0.
    if (type != 7) {
        return;
    }
    unsigned char* seq = header + KINET_V2_SEQUENCE_INDEX;
    // Assembled byte by byte, so the field is little-endian on any host and needs no alignment. FF
    // 00 00 00 becomes 00 01 00 00, and the unsigned value wraps from 0xFFFFFFFF to 0.
    uint32_t value = (uint32_t)seq[0] | ((uint32_t)seq[1] << 8) | ((uint32_t)seq[2] << 16) | ((uint32_t)seq[3] << 24);
    value++;
    seq[0] = (unsigned char)value;
    seq[1] = (unsigned char)(value >> 8);
    seq[2] = (unsigned char)(value >> 16);
    seq[3] = (unsigned char)(value >> 24);
}

void KiNetOutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "KiNet: %s   %d:%d:%d:%d  %s\n", description.c_str(), active, startChannel, channelCount,
             type, address.c_str());
}

const std::string& KiNetOutputData::GetOutputTypeString() const {
    return KINET_TYPE;
}
