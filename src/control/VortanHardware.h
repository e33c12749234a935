#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <netinet/in.h>

#include "HXBDaughterboard.h"
#include "SPIUtils.h"

// The SPI pixel daughterboard on SPI channel 0, or none. Created by a
// detection, replaced when a configured detection changes the speed, and
// shared with the daughterboard output (which uses it only once detection
// has run).
extern std::unique_ptr<SPIUtils> vortanSpi;

// Every SPI frame to the daughterboard has this size.
constexpr int VORTAN_SPI_FRAME = 32774;
constexpr int VORTAN_CONFIG_MAX = 2048;
constexpr int VORTAN_CONFIG_SIZE = 1024;
constexpr int VORTAN_PASSTHROUGH_DATA = 1016;

// How the daughterboard's handle is made: by default a real spidev handle.
// Boards without the device (and tests) put a stand-in here.
using VortanSpiOpener = std::function<std::unique_ptr<SPIUtils>(int channel, int speed)>;
void SetVortanSpiOpener(VortanSpiOpener opener);

// Probes the SPI pixel daughterboard and, with configure, sets its speed and
// sends its configuration. True when a daughterboard answered.
bool DetectVortanHardware(bool configure);

// The daughterboard output's way to the board, over vortanSpi: the daemon
// installs it with SetHXBDaughterboard before the outputs are set up.
HXBDaughterboard& VortanDaughterboard();

// A configuration or pass-through datagram (first byte 0x55 or 0xCC) that
// arrived on the sync socket, with the address it came from and the local
// address it arrived on. Replies go out of sock to the sender. Runs on the
// main loop and blocks it for the pauses around SPI transfers.
void ProcessVortanPacket(int sock, const sockaddr_in* sender, const in_addr* local, const uint8_t* packet, int length);

// Zeroes VORTAN_SPI_FRAME bytes of buffer and exchanges them with the
// daughterboard; the transfer's byte count.
int VortanDetectHardware(SPIUtils* spi, uint8_t* buffer);
// Sends a stored 1,024-byte configuration file to the daughterboard: 0, or -1.
int VortanConfigureHardware(const std::string& fileName);
// The configuration files live in the media directory's config directory.
int VortanWriteConfig(const std::string& fileName, const uint8_t* data, int length);
int VortanReadConfig(const std::string& fileName, uint8_t* buffer);
