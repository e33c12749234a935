#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/uio.h>

#include "UDPOutput.h"

constexpr int ARTNET_DEST_PORT = 6454;
constexpr int ARTNET_DMX_HEADER_LENGTH = 18;
constexpr int ARTNET_SYNC_LENGTH = 14;

// ArtDmx packets, one per universe, broadcast (type 2) or to one address
// (type 3), each frame closed by one ArtSync. Everything leaves through the
// process's shared Art-Net socket on port 6454.
class ArtNetOutputData : public UniverseOutputData {
public:
    explicit ArtNetOutputData(const Json::Value& config);
    virtual ~ArtNetOutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    virtual void PostPrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    virtual void DumpConfig() override;
    virtual const std::string& GetOutputTypeString() const override;
    // One sequence number for all universes of a frame, the next for the
    // next send.
    virtual void StampQueuedUniverses() override;

    int priority = 0;
    // ArtDmx sequence of the next frame, 1 to 255 (0 would mean "none").
    unsigned char sequence = 1;
    sockaddr_in destination{};

    static const std::string ARTNET_TYPE;

protected:
    virtual sockaddr_in* UniverseDestination(int index) override;
    virtual void StampUniverse(unsigned char* header) override;
};

// The one ArtSync every frame ends with, shared by all Art-Net targets.
extern const unsigned char ArtNetSyncPacket[ARTNET_SYNC_LENGTH];
extern sockaddr_in ArtNetSyncAddress;
extern iovec ArtNetSyncIovecs;
