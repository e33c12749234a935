// Stands in for the receivers' packet codec until it is supplied; the
// encoding is described in VortanV5Codec.h.
#include "VortanV5Codec.h"

#include <vector>

namespace {

constexpr uint8_t START = 0xA5;

} // namespace

bool encodeVortanV5Packet(const Json::Value& packet, uint8_t* target) {
    if (!packet.isObject() || !packet["ports"].isArray() || !target) {
        return false;
    }
    const Json::Value& ports = packet["ports"];
    std::vector<uint8_t> bytes = { START, (uint8_t)ports.size() };
    for (const Json::Value& port : ports) {
        const Json::Value& starts = port["startChannels"];
        if (!starts.isArray() || starts.size() > 255) {
            return false;
        }
        bytes.push_back((uint8_t)starts.size());
        for (const Json::Value& s : starts) {
            if (!s.isIntegral() || s.asInt64() < 0 || s.asInt64() > 65535) {
                return false;
            }
            // Low byte first: a start channel of 300 (0x012C) is stored as 0x2C, 0x01.
            const unsigned v = (unsigned)s.asInt64();
            bytes.push_back((uint8_t)(v & 0xFF));
            bytes.push_back((uint8_t)(v >> 8));
        }
    }
    uint8_t check = 0;
    for (uint8_t b : bytes) {
        check ^= b;
    }
    bytes.push_back(check);
    // Checked with the checksum counted in and before target is touched, so a refused packet
    // leaves the area as it was. With four ports, the two header bytes, four counts and the
    // checksum leave 50 bytes, room for 25 start channels in all.
    if (bytes.size() > (size_t)VORTAN_V5_PACKET_BYTES) {
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), target);
    return true;
}

bool decodeVortanV5Packet(const uint8_t* buffer, int length, Json::Value& json) {
    if (!buffer || length < 3 || buffer[0] != START) {
        return false;
    }
    int at = 2;
    Json::Value ports(Json::arrayValue);
    for (int p = 0; p < buffer[1]; ++p) {
        if (at >= length) {
            return false;
        }
        const int count = buffer[at++];
        // Each start channel takes two bytes, so a count that reaches past length is refused
        // before the loop reads them.
        if (at + 2 * count > length) {
            return false;
        }
        Json::Value starts(Json::arrayValue);
        for (int i = 0; i < count; ++i, at += 2) {
            starts.append(buffer[at] | (buffer[at + 1] << 8));
        }
        Json::Value port;
        port["startChannels"] = starts;
        ports.append(port);
    }
    // Here at stands on the checksum, which must lie within length too; bytes after it are
    // ignored.
    if (at >= length) {
        return false;
    }
    uint8_t check = 0;
    for (int i = 0; i < at; ++i) {
        check ^= buffer[i];
    }
    if (check != buffer[at]) {
        return false;
    }
    // Assigned only once the checksum holds, so json keeps the caller's value on failure.
    json = Json::Value(Json::objectValue);
    json["type"] = "config";
    json["ports"] = ports;
    return true;
}
