#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/uio.h>

#include "UDPOutput.h"

constexpr int DDP_DEST_PORT = 4048;
constexpr int DDP_OUT_HEADER_LENGTH = 10;
constexpr int DDP_CHANNELS_PER_PACKET = 1440;

// A channel range sent with the Distributed Display Protocol in packets of
// at most 1440 channels, the last one pushed. Type 4 numbers the data from
// the target's own start channel, type 5 from 0.
class DDPOutputData : public UDPOutputData {
public:
    explicit DDPOutputData(const Json::Value& config);
    virtual ~DDPOutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    virtual void DumpConfig() override;
    virtual const std::string& GetOutputTypeString() const override;

    // Sequence number of the next packet, 1 to 15.
    int sequence = 1;
    sockaddr_in destination{};
    int packetCount = 0;

    // Per packet: the 10-byte header and the two vectors (header, data).
    std::vector<std::unique_ptr<unsigned char[]>> headers;
    std::vector<iovec> iovecs;

    static const std::string DDP_TYPE;
};
