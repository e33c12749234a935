#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

// The display devices of the machine as the command-line utility lists them:
// frame-buffer devices and the connectors of the mode-setting (DRM) cards.

struct DisplayMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refresh = 0;
    bool preferred = false;
};

struct DisplayConnector {
    uint32_t type = 0;      // the DRM connector type number
    uint32_t typeIndex = 0; // its index among the card's connectors of that type
    std::vector<DisplayMode> modes;
};

struct DisplayCard {
    std::vector<uint32_t> formats; // pixel formats of the card's planes
    std::vector<DisplayConnector> connectors;
};

// Where the cards come from: the machine's /dev/dri through libdrm, or a
// test's own cards.
class DisplayCardReader {
public:
    virtual ~DisplayCardReader() = default;
    // Card N (0 to 9): nothing when it does not exist or its mode-setting
    // resources cannot be read. Connectors whose state cannot be read are
    // left out.
    virtual std::optional<DisplayCard> ReadCard(int number) = 0;
};

// Reads /dev/dri/card<N> with libdrm, without forcing a probe.
class DrmCardReader : public DisplayCardReader {
public:
    std::optional<DisplayCard> ReadCard(int number) override;
};

// "HDMI-A", "DisplayPort"... for a connector type; "unknown" for numbers
// without a name.
std::string ConnectorTypeName(uint32_t type);
// A pixel format's four-character code: its bytes as characters up to the
// first zero byte.
std::string FourCharacterCode(uint32_t format);

// Frame-buffer devices fb0 to fb9 in the directory of the setting
// "framebufferControlSocketPath", then the connectors with modes of cards 0
// to 9. Without details an array of names; with details an object keyed by
// name (frame buffers empty, connectors with "modes" and "formats").
void GetFrameBufferDevices(Json::Value& result, bool details, DisplayCardReader& cards);
void GetFrameBufferDevices(Json::Value& result, bool details);
