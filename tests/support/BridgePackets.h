#pragma once

#include <cstdint>
#include <string>

namespace zuvtest {

// Datagrams of the protocols the network input bridge receives, as a
// sender on the wire would build them.

// An E1.31 data packet for the universe with the DMX start code 0.
std::string E131Packet(int universe, int sequence, const std::string& data);
// An E1.31 synchronization packet.
std::string E131SyncPacket(int syncUniverse);
// An ArtDmx packet (protocol 14) for the 15-bit port address.
std::string ArtDmxPacket(int universe, int sequence, const std::string& data);
std::string ArtSyncPacket();
std::string ArtPollPacket();
// A DDP data packet for the default output device.
std::string DDPPacket(int sequence, uint32_t offset, const std::string& data, bool push);

} // namespace zuvtest
