#pragma once

#include <cstdint>
#include <functional>

#include <json/value.h>

#include "ArtNetPort.h"
#include "Reactor.h"

// The network input bridge: E1.31 on UDP 5568, DDP on UDP 4048 and Art-Net
// on UDP 6454, laid into the channel data through the sequence's bridge
// ranges. Configured once from config/ci-universes.json; every receive
// callback and handler runs on the main-loop thread.

// One configured input universe.
struct UniverseEntry {
    int active = 0;
    int universe = 0;
    int size = 0;         // channels
    int startAddress = 0; // 1-based
    int type = 0;         // 0/1 E1.31 multicast/unicast, 2/3 Art-Net broadcast/unicast
    char unicastAddress[16] = {};
    // Written by the main loop, read and cleared by HTTP threads.
    uint32_t bytesReceived = 0;
    uint32_t packetsReceived = 0;
    uint32_t errorPackets = 0;
    uint32_t lastSequenceNumber = 0;
    int priority = 0;
};

constexpr int E131_PORT = 5568;
constexpr int DDP_PORT = 4048;

// Receive slots: datagrams longer than this are cut.
constexpr int BRIDGE_MAX_PACKET = 1500;
constexpr int BRIDGE_RECEIVE_SLOTS = 64;

// Opens the sockets the configuration needs and adds their callbacks to the
// map (replacing entries for the same descriptors).
void Bridge_Initialize(Reactor& reactor);
// Closes the E1.31, DDP and shared Art-Net sockets and drops the Art-Net
// opcode handlers.
void Bridge_Shutdown();

// True once any data packet has been stored.
bool HasBridgeData();
// Per-universe statistics: {"universes": [...]}.
Json::Value GetE131UniverseBytesReceived();
void ResetBytesReceived();
double GetSecondsFromInputPacket();

// ---- the pieces behind the callbacks, for tests and the fuzzer

// Reads ci-universes.json of the media directory; true when at least one
// enabled "universes" block was found.
bool LoadInputUniversesFromFile();
// The same from an already parsed document.
bool LoadInputUniverses(const Json::Value& root);

// Handlers of one received datagram (length bytes at packet). The result
// tells whether the data just stored must go out at once.
bool Bridge_StoreData(const uint8_t* packet, int length, int64_t packetTime);
bool Bridge_StoreDDPData(const uint8_t* packet, int length, int64_t packetTime);
bool Bridge_ReceiveArtNetData(const uint8_t* packet, int length, int64_t packetTime);
bool Bridge_StoreArtNetData(const uint8_t* packet, int length, int64_t packetTime);
bool Bridge_HandleArtNetSync(const uint8_t* packet, int length, int64_t packetTime);
bool Bridge_HandleArtNetPoll(const uint8_t* packet, int length, int64_t packetTime);

// Fills reply (240 bytes) with the ArtPollReply for an interface address
// given in network order.
void Bridge_BuildArtPollReply(uint8_t* reply, uint32_t interfaceAddress);
constexpr int ARTPOLLREPLY_LENGTH = 240;
