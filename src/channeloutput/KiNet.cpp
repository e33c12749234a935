/*
 * Sends channel data as KiNet datagrams to one host, one per port, with the version 2 header for
 * type 7 and the version 1 header otherwise. The constructor limits the configured sizes, refuses
 * a range outside the channel buffer and prepares a header and two vectors per port. PrepareData
 * queues the ports whose data changed, under the host's address as key, and fills in the data
 * pointer and, for version 2, the sequence. The messages refer to these vectors, so nothing may
 * resize them later.
 */
#include "channeloutput/KiNet.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

#include "channeloutput/ChannelLimits.h"
#include "channeloutput/JsonFieldReader.h"
#include "log.h"

const std::string KiNetOutputData::KINET_TYPE = "KiNet";

namespace {

// Version 1 DMX-out: magic, version 1, type 0x0101, sequence 0, port,
// padding, flags, timer 0xFFFFFFFF, universe 0; little-endian fields.
const unsigned char KINET_V1_TEMPLATE[KINET_V1_HEADER_LENGTH] = {
    0x04, 0x01, 0xDC, 0x4A, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
};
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

KiNetOutputData::KiNetOutputData(const Json::Value& config) : UDPOutputData(config) {
    JsonFieldReader r(config);
    universe = r.getInt("id");
    universeCount = r.getInt("universeCount", 1);
    // Too large a count is cut to the limit instead of refused, and anything below 1 becomes 1.
    // channelCount gets just an upper limit here; a negative one is refused below.
    universeCount = std::max(1, std::min(universeCount, KINET_MAX_UNIVERSES));
    channelCount = std::min(channelCount, KINET_MAX_CHANNELS);

    // The limits are applied first, so this checks the range really sent: start 101 with two ports
    // of 512 ends at 100 + 1024 = 1124.
    int64_t last = (int64_t)startChannel - 1 + (int64_t)universeCount * channelCount;
    if (!r.ok() || channelCount < 0 || startChannel < 1 || last > ZUV_MAX_CHANNELS) {
        Disable("KiNet output " + description + " at channel " + std::to_string(startChannel) +
                " does not fit in the channel data - disabling output");
        universeCount = 0;
        return;
    }

    // A failed lookup clears valid and still returns, so the headers are built but PrepareData
    // does not queue them.
    in_addr_t a = ResolveAddress();
    destination.sin_family = AF_INET;
    destination.sin_port = htons(KINET_DEST_PORT);
    destination.sin_addr.s_addr = a;

    // Must not exceed the template copied below for the same type, or memcpy reads past its end.
    const int len = headerLength();
    headers.reserve(universeCount);
    iovecs.resize(universeCount * 2);
    for (int i = 0; i < universeCount; i++) {
        auto header = std::make_unique<unsigned char[]>(len);
        // The port field takes one byte, so numbers wrap: universe 255 with i = 1 gives port 0.
        const unsigned char port = (unsigned char)((universe + i) & 0xFF);
        if (type == 7) {
            memcpy(header.get(), KINET_V2_TEMPLATE, len);
            header[KINET_V2_PORT_INDEX] = port;
        } else {
            memcpy(header.get(), KINET_V1_TEMPLATE, len);
            header[KINET_V1_PORT_INDEX] = port;
        }
        iovecs[i * 2].iov_base = header.get();
        iovecs[i * 2].iov_len = len;
        iovecs[i * 2 + 1].iov_base = nullptr;
        iovecs[i * 2 + 1].iov_len = channelCount;
        headers.push_back(std::move(header));
    }
}

KiNetOutputData::~KiNetOutputData() {}

// Every KiNet type sends to a single host, so a ping is meaningful for each.
bool KiNetOutputData::IsPingable() { return true; }

void KiNetOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || universeCount < 1) {
        return;
    }
    // Keyed by destination, so several outputs to one controller share a message list and its
    // sockets.
    std::vector<mmsghdr>& list = msgs.GetMessages(destination.sin_addr.s_addr);
    const int start = startChannel - 1;
    bool anySkipped = false;
    bool anySent = false;
    for (int i = 0; i < universeCount; i++) {
        if (!NeedToOutputFrame(channelData, start, i * channelCount, channelCount)) {
            anySkipped = true;
            continue;
        }
        anySent = true;
        AddMessage(list, &destination, &iovecs[i * 2], 2);

        if (type == 7) {
            unsigned char* seq = headers[i].get() + KINET_V2_SEQUENCE_INDEX;
            // Assembled byte by byte, low byte first, so the result does not depend on the
            // processor's byte order or on alignment. 255 becomes 256, stored as 0, 1, 0, 0; the
            // unsigned value wraps to 0 at the end.
            uint32_t value = (uint32_t)seq[0] | ((uint32_t)seq[1] << 8) | ((uint32_t)seq[2] << 16) |
                             ((uint32_t)seq[3] << 24);
            value++;
            seq[0] = (unsigned char)value;
            seq[1] = (unsigned char)(value >> 8);
            seq[2] = (unsigned char)(value >> 16);
            seq[3] = (unsigned char)(value >> 24);
        }
        // No data is copied: the datagram reads the channel buffer when it is sent.
        iovecs[i * 2 + 1].iov_base = channelData + start + i * channelCount;
    }
    FinishFrame(channelData, anySkipped, anySent, universeCount * channelCount);
}

void KiNetOutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "KiNet: %s   %d:%d:%d:%d  %s\n", description.c_str(), active, startChannel,
             channelCount, type, address.c_str());
}

void KiNetOutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = first + universeCount * channelCount - 1;
}

const std::string& KiNetOutputData::GetOutputTypeString() const { return KINET_TYPE; }
