#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

class PinCapabilities;

// The start-up side of the PRU panel output that depends on the panel type
// and the board wiring: the panel pinout, the pin header and the defines the
// PRU program is built with, the per-bit-plane on- and off-times and the
// gamma table. All of it runs once, in the output's Init, on the main thread.

// The pin table and the timing tables have room for this many outputs and
// panels in a chain.
constexpr int PANEL_MAX_OUTPUTS = 8;
constexpr int PANEL_MAX_CHAIN = 16;
// Colour depths the PRU program is built for, and the most bit planes of an
// image (the on- and off-times are kept for at least 8).
constexpr int PANEL_MIN_DEPTH = 6;
constexpr int PANEL_MAX_DEPTH = 12;

// One data pin set of an output row (r1 g1 b1 or r2 g2 b2): the bit of each
// colour's pin within its GPIO bank (0..3), as a mask. A mask of 0 lights
// nothing (a pin the board does not have).
struct PanelPinMasks {
    uint32_t r = 0;
    uint32_t g = 0;
    uint32_t b = 0;
    uint8_t rBank = 0;
    uint8_t gBank = 0;
    uint8_t bBank = 0;
};
// Per output, row 0 (r1 g1 b1) and row 1 (r2 g2 b2).
using PanelPinTable = std::array<std::array<PanelPinMasks, 2>, PANEL_MAX_OUTPUTS>;

// The base time of one bit plane for outputs 1..8 and chains 1..16
// ([outputs - 1][chain - 1]), by the pinout's "timing".
using PanelTimingTable = unsigned[PANEL_MAX_OUTPUTS][PANEL_MAX_CHAIN];
extern const PanelTimingTable v1Timings;
extern const PanelTimingTable v2Timings;
extern const PanelTimingTable psTimings;
// 1: v2Timings, 2: psTimings, anything else v1Timings.
const PanelTimingTable& SelectPanelTimings(int timing);

// What the brightness and delay defines are computed from. outputs is 1..8,
// longestChain 1..16, depth 6..12, brightness 1..10, scan > 0.
struct PanelGeometry {
    int outputs = 1;
    int longestChain = 1;
    int panelWidth = 32;
    int panelHeight = 16;
    int panelScan = 8;
    int colorDepth = 8;
    int brightness = 10;
    bool outputByRow = false;
};

struct PanelBrightness {
    unsigned onTimes[PANEL_MAX_DEPTH] = {};
    unsigned offTimes[PANEL_MAX_DEPTH] = {};
    // The order of the bit planes in the image (the PRU program shows them in it).
    std::vector<int> bitOrder;
    // Line 0 of the dimming file asks the PRU program to keep statistics.
    bool statistics = false;
};

// The bit planes in image order: depth - 1 down to 0 row by row, else the
// interleaved order for the depth.
std::vector<int> PanelBitOrder(int colorDepth, bool outputByRow);

// Computes the on- and off-times from the timing table, applies the dimming
// override file when it exists (dimmingFile: its path), sets the bit order and
// appends "-DBRIGHTNESS<n>=" / "-DDELAY<n>=" pairs to defines.
PanelBrightness CalcBrightnessFlags(const PanelGeometry& geometry, int timing, const std::string& dimmingFile,
                                    std::vector<std::string>& defines);

// The on-times written for a PRU program that drives output-enable from a
// PWM pin: period x brightness / 10, halved for each further plane.
std::array<uint16_t, 8> PanelPWMOnTimes(uint32_t period, int brightness);

// Channel value to bit-plane value for the depth (6..12) and gamma.
std::array<uint16_t, 256> PanelGammaTable(float gamma, int colorDepth);

// Where the panel pinout was found: name and path, or found false with the
// last path tried.
struct PanelPinoutLocation {
    bool found = false;
    std::string name;
    std::string path;
};
// Looks for the pinout of the board ("Pannix", "Pannet" on a PocketBeagle,
// with "-v2" or "-v3" for wiringPinout "v2" or "v3") among the cape's files
// in the media directory, then in the installation's cape data.
PanelPinoutLocation FindPanelPinout(const std::string& wiringPinout);

// The pin header and pin table of a pinout, written by configuring the
// header pins it names. Pins are looked up through lookup (the board's pins
// by default).
class PanelPinConfiguration {
public:
    using PinLookup = std::function<const PinCapabilities&(const std::string&)>;

    explicit PanelPinConfiguration(PinLookup lookup = PinLookup());

    // Writes the whole header for the outputs that carry panels (usedOutputs)
    // and returns it. outputs is lowered to the pinout's output count when
    // that is smaller.
    std::string writeHeader(const Json::Value& pinout, int panelScan, const std::array<bool, PANEL_MAX_OUTPUTS>& used,
                            int& outputs);

    // One control pin: its define, and true only when "oe" is driven as PWM.
    bool configureControlPin(const std::string& name, const Json::Value& pinout, std::string& header);
    void configurePanelPins(int output, const Json::Value& pinout, std::string& header, int bankMin[4]);
    void configurePanelPin(int output, const std::string& colour, int row, const Json::Value& pinout,
                           std::string& header, int bankMin[4]);

    PanelPinTable pins{};
    // Every header pin configured, to be set back to inputs at Close.
    std::vector<std::string> usedPins;
    // Set by writeHeader: output-enable is on a PWM pin.
    bool pwm = false;
    // Problems met (pins the board does not have, banks out of range), one line each.
    std::vector<std::string> problems;

private:
    const PinCapabilities& pin(const std::string& name) const;

    PinLookup m_lookup;
};

// What the build defines depend on besides the brightness pairs.
struct PanelBuildOptions {
    int timing = 0; // the pinout's timing table
    int pru = 0;
    bool singlePRU = false;
    bool pwm = false;
    int panelAddressing = 0;
    bool outputBlankRow = false;
};

// The defines the compile script gets, in their order.
std::vector<std::string> PanelBuildDefines(const PanelGeometry& geometry, const PanelBuildOptions& options,
                                           const std::string& dimmingFile, PanelBrightness& brightness);
