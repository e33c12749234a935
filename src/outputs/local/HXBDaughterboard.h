#pragma once

#include <cstdint>

// The daughterboard output's way to the SPI pixel daughterboard. The SPI
// handle and the board's detection belong to the controller-configuration
// code (a higher layer), which installs its implementation at start; the
// output only asks through it.
class HXBDaughterboard {
public:
    virtual ~HXBDaughterboard() = default;
    // Probes the board and sends it its stored configuration; true when it
    // answered. Main thread, while no frames flow.
    virtual bool Detect() = 0;
    // Replaces the shared handle with one on SPI channel 0 at the speed;
    // false (and no handle left) when the device does not open.
    virtual bool OpenAtSpeed(int speed) = 0;
    // One transfer over the shared handle (rx null: received into tx); the
    // byte count, or -1 when there is no handle or the transfer failed.
    virtual int Transfer(uint8_t* tx, uint8_t* rx, int count) = 0;
};

// Main thread, at start (tests: before HXB_Open). Null: no daughterboard
// can be reached, and HXB_Open fails.
void SetHXBDaughterboard(HXBDaughterboard* board);
// The frame the daughterboard takes: the 6-byte data header, then the
// channels with every 0xAA made 0xAB (0xAA marks packet starts on the board,
// so a channel at 170 goes out as 171).
constexpr int HXB_MAX_CHANNELS = 32768;
constexpr int HXB_PACKET_SIZE = HXB_MAX_CHANNELS + 6;
void HXBEscapeInto(uint8_t* packet, const uint8_t* channels, int count) noexcept;
