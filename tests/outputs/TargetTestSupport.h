#pragma once

// What the tests of the UDP output's targets share: reading the datagrams a
// target queued, and a channel buffer to queue them from.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "UDPOutput.h"

namespace targettest {

Json::Value Target(const std::string& json);
// The datagram a message describes, its vectors joined.
std::string Packet(const mmsghdr& m);
uint8_t Byte(const std::string& p, int at);
// "address:port" of the message's destination.
std::string Destination(const mmsghdr& m);
bool HasWarning(const std::string& text);
// What sending the frame does to a universe target's packets: the sequence
// numbers of the universes it queued go up and their channels are written
// (targets of other kinds are left alone).
void StampAsSent(UDPOutputData& target);

// The full channel buffer a target reads and the lists it queues on.
class UDPTargetFixture : public ::testing::Test {
protected:
    std::vector<unsigned char> channels = std::vector<unsigned char>(8388608);
    UDPOutputMessages msgs;
    // Channel i of the first count gets i * step + offset.
    void FillChannels(size_t count, int step, int offset);
};

} // namespace targettest
