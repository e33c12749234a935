// Feeds arbitrary datagrams to the network input bridge's packet handlers.
// The first byte picks the socket the datagram arrived on; the rest is the
// datagram, copied to a buffer of its exact size so that any read past it
// is caught.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Sequence.h"
#include "common.h"
#include "e131bridge.h"
#include "log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZUVLogger::INSTANCE.SetAllLevel(LOG_ERR);
    // DDP queries are printed on standard output; libFuzzer reports on
    // standard error.
    if (!freopen("/dev/null", "w", stdout)) {
        return 1;
    }
    sequence = new Sequence();
    // Universes of every type, one ending exactly at the last channel and
    // one larger than any packet.
    LoadInputUniverses(LoadJsonFromString(R"({"channelInputs":[{"type":"universes","enabled":1,"universes":[
        {"active":1,"id":1,"universeCount":4,"startChannel":1,"channelCount":512,"type":0},
        {"active":1,"id":261,"startChannel":8388097,"channelCount":512,"type":2},
        {"active":1,"id":7,"startChannel":100,"channelCount":4000,"type":3},
        {"active":1,"id":65535,"startChannel":8388608,"channelCount":1,"type":1}]}]})"));
    AddArtNetOpcodeHandler(0x5000, Bridge_StoreArtNetData);
    AddArtNetOpcodeHandler(0x5200, Bridge_HandleArtNetSync);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned calls = 0;
    if (size < 1) {
        return 0;
    }
    const int socket = data[0] % 3;
    const size_t len = std::min<size_t>(size - 1, BRIDGE_MAX_PACKET);
    auto packet = std::make_unique<uint8_t[]>(len ? len : 1);
    memcpy(packet.get(), data + 1, len);
    const int64_t now = GetTimeMS();
    switch (socket) {
    case 0:
        Bridge_StoreData(packet.get(), (int)len, now);
        break;
    case 1:
        Bridge_StoreDDPData(packet.get(), (int)len, now);
        break;
    default:
        Bridge_ReceiveArtNetData(packet.get(), (int)len, now);
        break;
    }
    // Lay the stored ranges over the channel data now and then, as the
    // output thread would.
    if (++calls % 64 == 0) {
        sequence->ProcessSequenceData(0);
        GetE131UniverseBytesReceived();
    }
    return 0;
}
