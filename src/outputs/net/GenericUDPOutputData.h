#pragma once

#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/uio.h>

#include "UDPOutput.h"

// A channel range sent to any device that takes a fixed-layout datagram,
// written as a line of tokens: literal and hexadecimal bytes, channel and
// pixel counts, and "{data}" where the channels go. Sent by the UDP output
// like its own targets.
class GenericUDPOutputData : public UDPOutputData {
public:
    explicit GenericUDPOutputData(const Json::Value& config);
    virtual ~GenericUDPOutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    virtual void DumpConfig() override;
    virtual const std::string& GetOutputTypeString() const override;

    // The largest UDP payload over IPv4.
    static constexpr size_t MAX_DATAGRAM_BYTES = 65507;

    int port = 0;
    bool broadcast = false;
    std::string tokens;
    sockaddr_in destination{};

    // The datagram's parts in order; the channel-data placeholders are empty.
    std::vector<std::string> chunks;
    std::vector<size_t> dataChunks;
    std::vector<iovec> iovecs;

    static const std::string GENERIC_UDP_TYPE;

private:
    // Parses the token line into chunks; warns about words it cannot use.
    void ParseTokens();
};
