/*
 * Builds ArtDmx packets for a run of universes and queues them for the shared Art-Net socket. The
 * constructor prepares one header per universe; after that only the sequence byte changes. For
 * each frame PrepareData queues the universes, PostPrepareData adds the closing sync, and
 * StampQueuedUniverses numbers the packets. PostPrepareData has to run after the PrepareData of
 * all targets, or the sync would not be last in the list.
 */
#include "ArtNet.h"

#include <cstring>

#include <arpa/inet.h>

#include "ArtNetPort.h"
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
constexpr int ARTNET_MAX_UNIVERSE = 0x7FFF;

} // namespace

sockaddr_in ArtNetSyncAddress = BroadcastAddress();
// iovec has no const form, hence the cast; sending only reads the bytes. The address of this
// object also serves as the sync's identity in PostPrepareData.
iovec ArtNetSyncIovecs = { const_cast<unsigned char*>(ArtNetSyncPacket), ARTNET_SYNC_LENGTH };

ArtNetOutputData::ArtNetOutputData(const Json::Value& config) : UniverseOutputData(config) {
    if (!ReadUniverseRun(config, "ArtNet", ARTNET_MAX_UNIVERSE, priority)) {
        return;
    }

    destination = BroadcastAddress();
    if (type == 2) {
        address.clear();
    } else {
        // Types other than 2 keep the broadcast address's family and port and replace just the IP.
        destination.sin_addr.s_addr = ResolveAddress();
    }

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
        // Low byte first, unlike the length below: universe 300 gives 44 and 1, while 512 channels
        // give 0x02 and 0x00.
        h[14] = (unsigned char)(u % 256);
        h[15] = (unsigned char)(u / 256);
        h[16] = (unsigned char)(channelCount >> 8);
        h[17] = (unsigned char)(channelCount & 0xFF);
        AddUniverse(std::move(header), ARTNET_DMX_HEADER_LENGTH);
    }
}

ArtNetOutputData::~ArtNetOutputData() {
}

bool ArtNetOutputData::IsPingable() {
    return type == 3;
}

void ArtNetOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || universeCount < 1) {
        return;
    }
    if (msgs.GetSocket(ARTNET_KEY) == -1) {
        // The socket is shared with the bridge, which receives on it.
        msgs.ForceSocket(ARTNET_KEY, CreateArtNetSocket());
    }
    QueueUniverses(channelData, msgs.GetMessages(ARTNET_KEY));
}

void ArtNetOutputData::StampQueuedUniverses() {
    UniverseOutputData::StampQueuedUniverses();
    // Advances after the base call, so what that call stamps shares one number. After 255 comes 1,
    // skipping 0.
    sequence = sequence == 255 ? 1 : sequence + 1;
}

sockaddr_in* ArtNetOutputData::UniverseDestination(int) {
    return &destination;
}

void ArtNetOutputData::StampUniverse(unsigned char* header) {
    header[ARTDMX_SEQUENCE_INDEX] = sequence;
}

void ArtNetOutputData::PostPrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || universeCount < 1) {
        return;
    }
    std::vector<mmsghdr>& list = msgs.GetMessages(ARTNET_KEY);
    // All targets share one message list, so the first to get here adds the sync and the others
    // find it by its iovec pointer.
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

const std::string& ArtNetOutputData::GetOutputTypeString() const {
    return ARTNET_TYPE;
}
