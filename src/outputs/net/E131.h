#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/uio.h>

#include "UDPOutput.h"

constexpr int E131_HEADER_LENGTH = 126;
constexpr int E131_DEST_PORT = 5568;

// E1.31 data packets, one per universe, to the universes' multicast groups
// (type 0) or to one unicast address (type 1).
class E131OutputData : public UniverseOutputData {
public:
    explicit E131OutputData(const Json::Value& config);
    virtual ~E131OutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    virtual void DumpConfig() override;
    virtual const std::string& GetOutputTypeString() const override;

    int priority = 0;

    // Per universe: its destination.
    std::vector<sockaddr_in> addresses;

    static const std::string E131_TYPE;

protected:
    virtual sockaddr_in* UniverseDestination(int index) override;
    virtual void StampUniverse(unsigned char* header) override;
    virtual int CountedHeaderByte() const override;
};
