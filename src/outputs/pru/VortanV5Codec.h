#pragma once

#include <cstdint>

#include <json/value.h>

// The packet codec of the v5 smart receivers. The real codec comes with the
// installation, outside this system; until it is supplied the stub codec
// (VortanV5StubCodec.cpp) answers behind these two functions with a fixed
// encoding of its own:
//
//   byte 0        0xA5 (start of a configuration packet)
//   byte 1        number of ports (4)
//   per port      one byte n, the number of its start channels, followed by
//                 n start channels as 16-bit little-endian values
//   last byte     XOR of every byte before it
//
// A packet takes at most VORTAN_V5_PACKET_BYTES (57) bytes, the bytes of one
// port's area the shift-register output sends; a packet that would need
// more, or a start channel above 65535, is not encoded.

constexpr int VORTAN_V5_PACKET_BYTES = 57;

// Encodes the configuration packet ({"type": "config", "ports": [four
// objects with "startChannels"]}) into target, a zero-filled area of 60
// bytes per port beginning at the chain's first port. True when a packet was
// written.
bool encodeVortanV5Packet(const Json::Value& packet, uint8_t* target);

// Decodes length bytes read from a receiver's serial line into json; false
// when they hold no whole packet.
bool decodeVortanV5Packet(const uint8_t* buffer, int length, Json::Value& json);
