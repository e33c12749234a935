// Feeds arbitrary datagrams to the control-packet readers. The input is
// split at each "\n--\n" into a batch of datagrams (the superseding check
// looks across a batch); each datagram is copied to a buffer of its exact
// size so that any read past its end is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MultiSyncPackets.h"

namespace {

void readOne(const uint8_t* data, size_t length) {
    if (CheckControlPacket(data, length) != CtrlPktCheck::Ok) {
        ControlPacketCheckMessage(CheckControlPacket(data, length), data, length);
        return;
    }
    switch (ControlPacketType(data)) {
    case CTRL_PKT_CMD: {
        std::string text;
        ReadCommandTextPacket(data, length, text);
        break;
    }
    case CTRL_PKT_SYNC: {
        SyncPacket p;
        if (ReadSyncPacket(data, length, p)) {
            IsSafeSyncFilename(p.filename);
        }
        break;
    }
    case CTRL_PKT_PING: {
        PingPacket p;
        PingCheck check = ReadPingPacket(data, length, p);
        PingCheckMessage(check, data);
        if (check == PingCheck::Ok) {
            // What was read always builds again.
            uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
            if (BuildPingPacket(buffer, sizeof(buffer), p) != PingPktLayout::SIZE) {
                __builtin_trap();
            }
        }
        break;
    }
    case CTRL_PKT_PLUGIN: {
        PluginDataPacket p;
        if (ReadPluginDataPacket(data, length, p) && (p.length < 0 || p.data + p.length != data + length)) {
            __builtin_trap();
        }
        break;
    }
    case CTRL_PKT_ZUVCOMMAND: {
        CommandPacket p;
        if (ReadCommandPacket(data, length, p)) {
            uint8_t buffer[CTRL_PKT_BUFFER_SIZE] = {};
            BuildCommandPacket(buffer, sizeof(buffer), p);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::unique_ptr<uint8_t[]>> owned;
    std::vector<const uint8_t*> packets;
    std::vector<size_t> lengths;
    const std::string input((const char*)data, size);
    size_t start = 0;
    while (start <= input.size() && packets.size() < 12) {
        size_t end = input.find("\n--\n", start);
        if (end == std::string::npos) {
            end = input.size();
        }
        const size_t len = std::min<size_t>(end - start, CTRL_PKT_MAX_RECEIVE);
        owned.push_back(std::make_unique<uint8_t[]>(len ? len : 1));
        memcpy(owned.back().get(), data + start, len);
        packets.push_back(owned.back().get());
        lengths.push_back(len);
        start = end + 4;
    }
    bool superseded[12];
    MarkSupersededSyncPackets(packets.data(), lengths.data(), packets.size(), superseded);
    for (size_t i = 0; i < packets.size(); ++i) {
        if (!superseded[i]) {
            readOne(packets[i], lengths[i]);
        }
    }
    return 0;
}
