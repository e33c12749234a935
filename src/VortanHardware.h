#pragma once

#include <cstdint>

#include <netinet/in.h>

// Probes the SPI pixel daughterboard and, with configure, stores its
// configuration. True when a daughterboard answered.
bool DetectVortanHardware(bool configure);

// A configuration or pass-through datagram (first byte 0x55 or 0xCC) that
// arrived on the sync socket, with the address it came from and the local
// address it arrived on.
void ProcessVortanPacket(int sock, const sockaddr_in* sender, const in_addr* local, const uint8_t* packet,
                         int length);
