#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/uio.h>

#include "channeloutput/UDPOutput.h"

constexpr int E131_HEADER_LENGTH = 126;
constexpr int E131_DEST_PORT = 5568;
constexpr int E131_MAX_CHANNELS = 512;

// E1.31 data packets, one per universe, to the universes' multicast groups
// (type 0) or to one unicast address (type 1).
class E131OutputData : public UDPOutputData {
public:
    explicit E131OutputData(const Json::Value& config);
    virtual ~E131OutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRange(int& first, int& last) override;
    virtual const std::string& GetOutputTypeString() const override;

    int universe = 0;
    int universeCount = 1;
    int priority = 0;

    // Per universe: destination, 126-byte header and the two vectors of
    // its datagram (header, channel data).
    std::vector<sockaddr_in> addresses;
    std::vector<std::unique_ptr<unsigned char[]>> headers;
    std::vector<iovec> iovecs;  // 2 per universe

    static const std::string E131_TYPE;
};
