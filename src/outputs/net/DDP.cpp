/*
 * Sends a channel range as DDP packets whose layout is fixed at construction. The constructor cuts
 * the range into packets and builds a header and a pair of vectors for each. PrepareData then runs
 * per frame, filling in only the sequence number and the data pointer before the packets go out
 * from the message list. Headers and vectors are reused by every frame, so they must outlive the
 * messages that point to them.
 */
#include "DDP.h"

#include <cstring>

#include <arpa/inet.h>

#include "ChannelLimits.h"
#include "log.h"

const std::string DDPOutputData::DDP_TYPE = "DDP";

namespace {

constexpr unsigned char DDP_FLAGS_VER1 = 0x40;
constexpr unsigned char DDP_FLAGS_PUSH = 0x01;
constexpr int DDP_SEQUENCE_INDEX = 1;

// Writes the most significant byte first, whatever the host's byte order: 2440 becomes 00 00 09
// 88.
void put32(unsigned char* at, uint32_t value) {
    at[0] = (unsigned char)(value >> 24);
    at[1] = (unsigned char)(value >> 16);
    at[2] = (unsigned char)(value >> 8);
    at[3] = (unsigned char)value;
}

} // namespace

DDPOutputData::DDPOutputData(const Json::Value& config) : UDPOutputData(config) {
    // A range the channel buffer cannot hold is refused rather than read
    // out of bounds.
    if (channelCount < 0 || (channelCount > 0 && !ChannelsFit(channelCount))) {
        Refuse(DoesNotFit("DDP output " + description + " at channel " + std::to_string(startChannel) + " with " +
                          std::to_string(channelCount) + " channels"));
        // packetCount is still 0 here, so PrepareData has nothing to queue.
        return;
    }

    in_addr_t a = ResolveAddress();
    destination.sin_family = AF_INET;
    destination.sin_port = htons(DDP_DEST_PORT);
    destination.sin_addr.s_addr = a;

    // Rounds up: 3000 channels give 3 packets, two of 1440 and a last one of 120. No channels give
    // no packets.
    packetCount = (channelCount + DDP_CHANNELS_PER_PACKET - 1) / DDP_CHANNELS_PER_PACKET;
    // Channels are numbered from 1 and offsets from 0. With type 4 and start channel 1001, the
    // second packet carries offset 1000 + 1440 = 2440; otherwise it carries 1440.
    const uint32_t base = type == 4 ? (uint32_t)(startChannel - 1) : 0;
    headers.reserve(packetCount);
    // Sized once and never grown, because messages take pointers to its elements.
    iovecs.resize(packetCount * 2);
    for (int k = 0; k < packetCount; k++) {
        const bool lastPacket = k == packetCount - 1;
        const int len =
            lastPacket ? channelCount - DDP_CHANNELS_PER_PACKET * (packetCount - 1) : DDP_CHANNELS_PER_PACKET;
        auto header = std::make_unique<unsigned char[]>(DDP_OUT_HEADER_LENGTH);
        memset(header.get(), 0, DDP_OUT_HEADER_LENGTH);
        header[0] = lastPacket ? (DDP_FLAGS_VER1 | DDP_FLAGS_PUSH) : DDP_FLAGS_VER1;
        header[2] = 0; // data type
        header[3] = 1; // destination: the default output device
        put32(header.get() + 4, base + DDP_CHANNELS_PER_PACKET * k);
        header[8] = (unsigned char)(len >> 8);
        header[9] = (unsigned char)len;

        iovecs[k * 2].iov_base = header.get();
        iovecs[k * 2].iov_len = DDP_OUT_HEADER_LENGTH;
        // The data address is known only when a frame arrives; PrepareData sets it.
        iovecs[k * 2 + 1].iov_base = nullptr;
        iovecs[k * 2 + 1].iov_len = len;
        // Moving the unique_ptr leaves the array where it is, so the iov_base set above stays
        // right.
        headers.push_back(std::move(header));
    }
}

DDPOutputData::~DDPOutputData() {
}

bool DDPOutputData::IsPingable() {
    return true;
}

void DDPOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || packetCount < 1) {
        return;
    }
    std::vector<mmsghdr>& list = msgs.GetMessages(destination.sin_addr.s_addr);
    const int start = startChannel - 1;
    bool anySkipped = false;
    bool anySent = false;
    for (int k = 0; k < packetCount; k++) {
        const int len = (int)iovecs[k * 2 + 1].iov_len;
        const bool lastPacket = k == packetCount - 1;
        // Queued data must always be followed by the push packet.
        if (!NeedToOutputFrame(channelData, start, DDP_CHANNELS_PER_PACKET * k, len) && !(lastPacket && anySent)) {
            anySkipped = true;
            continue;
        }
        anySent = true;
        AddMessage(list, &destination, &iovecs[k * 2], 2);

        // Filling in the header and data pointer after queuing works because a message points to
        // its vectors, which are read only on sending.
        headers[k][DDP_SEQUENCE_INDEX] = (unsigned char)(sequence & 0x0F);
        // Runs from 1 to 15 and back to 1, leaving out 0. Skipped packets use up no number.
        sequence = sequence >= 15 ? 1 : sequence + 1;
        // Points into the channel buffer without copying, so the data must stay in place until the
        // messages are sent.
        iovecs[k * 2 + 1].iov_base = channelData + start + DDP_CHANNELS_PER_PACKET * k;
    }
    FinishFrame(channelData, anySkipped, anySent, channelCount);
}

void DDPOutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "DDP: %s   %d:%d:%d:%d  %s\n", description.c_str(), active, startChannel, channelCount,
             type, address.c_str());
}

const std::string& DDPOutputData::GetOutputTypeString() const {
    return DDP_TYPE;
}
