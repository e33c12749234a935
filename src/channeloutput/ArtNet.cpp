/*
 * Sends channel data as ArtNet DMX datagrams, one per universe, by broadcast (type 2) or to one
 * host. The constructor checks the configuration and builds each header once, so a frame only
 * patches the sequence byte and the data pointer. PrepareData queues the changed universes under
 * ARTNET_KEY; PostPrepareData, run after the outputs have queued theirs, appends a single sync
 * packet that all ArtNet outputs share. The queued messages point into this object's vectors and
 * into the channel buffer, so both must stay in place until the send is over.
 */
#include "channeloutput/ArtNet.h"

#include <cstring>

#include <arpa/inet.h>

#include "channeloutput/ChannelLimits.h"
#include "channeloutput/JsonFieldReader.h"
#include "e131bridge.h"
#include "log.h"

const std::string ArtNetOutputData::ARTNET_TYPE = "ArtNet";

const unsigned char ArtNetSyncPacket[ARTNET_SYNC_LENGTH] = {
    'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x52, 0x00, 0x0E, 0x00, 0x00,
};

namespace {

sockaddr_in BroadcastAddress() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ARTNET_DEST_PORT);
    a.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return a;
}

constexpr int ARTDMX_SEQUENCE_INDEX = 12;
// ArtNet addresses a universe with 15 bits, so 32767 is the highest.
constexpr int ARTNET_MAX_UNIVERSE = 0x7FFF;

} // namespace

sockaddr_in ArtNetSyncAddress = BroadcastAddress();
// An iovec has no const form, hence the cast; sending only reads the bytes. The address of this
// one object also marks the sync message in PostPrepareData.
iovec ArtNetSyncIovecs = { const_cast<unsigned char*>(ArtNetSyncPacket), ARTNET_SYNC_LENGTH };

ArtNetOutputData::ArtNetOutputData(const Json::Value& config) : UDPOutputData(config) {
    JsonFieldReader r(config);
    universe = r.getInt("id");
    priority = r.getInt("priority");
    universeCount = r.getInt("universeCount", 1);
    if (universeCount <= 0) {
        universeCount = 1;
    }

    // A configuration the packets or the channel buffer cannot hold is
    // refused rather than sent corrupt or read out of bounds.
    if (!r.ok()) {
        // Each refusal also zeroes universeCount, which leaves the vectors empty and makes
        // PrepareData return at once.
        Disable("ArtNet output " + description + ": " + r.error() + " - disabling output");
        universeCount = 0;
        return;
    }
    if (channelCount > ARTNET_MAX_CHANNELS || channelCount < 1) {
        Disable("ArtNet universe " + std::to_string(universe) + " has " + std::to_string(channelCount) +
                " channels, an ArtNet universe holds 1 to 512 - disabling output");
        universeCount = 0;
        return;
    }
    // Widened before multiplying, since a large universeCount times 512 can exceed an int. Start
    // 513 with two universes of 512 gives 512 + 1024 = 1536, the last channel used, counted from
    // 1.
    int64_t last = (int64_t)startChannel - 1 + (int64_t)universeCount * channelCount;
    if (startChannel < 1 || last > ZUV_MAX_CHANNELS) {
        Disable("ArtNet universe " + std::to_string(universe) + " starts at channel " + std::to_string(startChannel) +
                " and does not fit in the channel data - disabling output");
        universeCount = 0;
        return;
    }
    if (universe < 0 || universe + universeCount - 1 > ARTNET_MAX_UNIVERSE) {
        Disable("ArtNet universe " + std::to_string(universe) + " is out of range - disabling output");
        universeCount = 0;
        return;
    }

    destination = BroadcastAddress();
    if (type == 2) {
        address.clear();
    } else {
        destination.sin_addr.s_addr = ResolveAddress();
    }

    headers.reserve(universeCount);
    // Sized once here: messages keep pointers to these elements, so a later resize would leave
    // them dangling.
    iovecs.resize(universeCount * 2);
    for (int i = 0; i < universeCount; i++) {
        const int u = universe + i;
        auto header = std::make_unique<unsigned char[]>(ARTNET_DMX_HEADER_LENGTH);
        unsigned char* h = header.get();
        memset(h, 0, ARTNET_DMX_HEADER_LENGTH);
        memcpy(h, "Art-Net", 8);
        h[8] = 0x00; // OpDmx 0x5000, low byte first
        h[9] = 0x50;
        h[10] = 0x00; // protocol version 14, high byte first
        h[11] = 0x0E;
        h[12] = 0; // sequence, written per frame
        h[13] = 0; // physical
        // The universe goes low byte first, the length below high byte first. Universe 300 becomes
        // 44, 1, and 512 channels become 2, 0.
        h[14] = (unsigned char)(u % 256);
        h[15] = (unsigned char)(u / 256);
        h[16] = (unsigned char)(channelCount >> 8);
        h[17] = (unsigned char)(channelCount & 0xFF);

        // The raw pointer stays good after the move below, because only the ownership changes
        // hands and the bytes do not move.
        iovecs[i * 2].iov_base = h;
        iovecs[i * 2].iov_len = ARTNET_DMX_HEADER_LENGTH;
        iovecs[i * 2 + 1].iov_base = nullptr;
        iovecs[i * 2 + 1].iov_len = channelCount;
        headers.push_back(std::move(header));
    }
}

ArtNetOutputData::~ArtNetOutputData() {}

bool ArtNetOutputData::IsPingable() { return type == 3; }

void ArtNetOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || universeCount < 1) {
        return;
    }
    // Dropping the sockets removes this key as well, so the next frame gets -1 here and asks the
    // bridge again.
    if (msgs.GetSocket(ARTNET_KEY) == -1) {
        // The bridge owns the socket; the output only borrows it.
        msgs.ForceSocket(ARTNET_KEY, CreateArtNetSocket());
    }
    std::vector<mmsghdr>& list = msgs.GetMessages(ARTNET_KEY);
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

        // All universes of a frame carry the same number; it is written after queueing, which
        // works because the message only refers to the header.
        headers[i][ARTDMX_SEQUENCE_INDEX] = sequence;
        iovecs[i * 2 + 1].iov_base = channelData + start + i * channelCount;
    }
    // Wraps from 255 to 1, because a sequence of 0 tells ArtNet receivers to ignore the order.
    sequence = sequence == 255 ? 1 : sequence + 1;
    FinishFrame(channelData, anySkipped, anySent, universeCount * channelCount);
}

void ArtNetOutputData::PostPrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || universeCount < 1) {
        return;
    }
    std::vector<mmsghdr>& list = msgs.GetMessages(ARTNET_KEY);
    // With several ArtNet outputs the first one adds the sync and the others find it here, so a
    // frame carries just one.
    for (const auto& m : list) {
        if (m.msg_hdr.msg_iov == &ArtNetSyncIovecs) {
            return;
        }
    }
    AddMessage(list, &ArtNetSyncAddress, &ArtNetSyncIovecs, 1);
}

void ArtNetOutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "ArtNet Universe: %s   %d:%d:%d:%d:%d:%d  %s\n", description.c_str(), active, universe,
             universeCount, startChannel, channelCount, type, address.c_str());
}

void ArtNetOutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = first + universeCount * channelCount - 1;
}

const std::string& ArtNetOutputData::GetOutputTypeString() const { return ARTNET_TYPE; }
