#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/uio.h>

#include "UDPOutput.h"

constexpr int KINET_DEST_PORT = 6038;
constexpr int KINET_V1_HEADER_LENGTH = 21;
constexpr int KINET_V2_HEADER_LENGTH = 24;
constexpr int KINET_MAX_CHANNELS = 512;
constexpr int KINET_MAX_UNIVERSES = 255;

// Universes of up to 512 channels to one KiNet power supply: type 6 with
// the version 1 DMX-out packet, type 7 with the version 2 port-out packet.
class KiNetOutputData : public UniverseOutputData {
public:
    explicit KiNetOutputData(const Json::Value& config);
    virtual ~KiNetOutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    virtual void DumpConfig() override;
    virtual const std::string& GetOutputTypeString() const override;

    sockaddr_in destination{};

    static const std::string KINET_TYPE;

protected:
    virtual sockaddr_in* UniverseDestination(int index) override;
    virtual void StampUniverse(unsigned char* header) override;

private:
    int headerLength() const { return type == 7 ? KINET_V2_HEADER_LENGTH : KINET_V1_HEADER_LENGTH; }
};
