/*
 * Lists the displays a machine offers, as a JSON array of names or, with details, an object keyed
 * by name. Frame-buffer nodes come first, found by file existence alone, then the connectors of
 * each card the reader returns. Connector names are built from a type name and an index, and pixel
 * formats are turned into text for the details.
 */
#include "DisplayDevices.h"

#include <set>

#include "common.h"
#include "settings.h"

std::string ConnectorTypeName(uint32_t type) {
    // The position is the type number, so the order must stay: 11 gives "HDMI-A". Numbers past the
    // end give "unknown".
    static const char* const NAMES[] = { "unknown",     "VGA",    "DVII",   "DVID",      "DVIA",
                                         "Composite",   "SVIDEO", "LVDS",   "Component", "9PinDIN",
                                         "DisplayPort", "HDMI-A", "HDMI-B", "TV",        "eDP",
                                         "VIRTUAL",     "DSI",    "DPI",    "WRITEBACK", "SPI" };
    return type < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[type] : "unknown";
}

// Reads the lowest byte first and stops at a zero byte: 0x34325258 gives "XR24".
std::string FourCharacterCode(uint32_t format) {
    std::string code;
    for (int i = 0; i < 4; ++i) {
        char c = (char)((format >> (8 * i)) & 0xFF);
        if (c == 0) {
            break;
        }
        code += c;
    }
    return code;
}

namespace {

// In the object a repeated name replaces the earlier entry; in the array it appears twice.
void add(Json::Value& result, bool details, const std::string& name, Json::Value value) {
    if (details) {
        result[name] = std::move(value);
    } else {
        result.append(name);
    }
}

} // namespace

void GetFrameBufferDevices(Json::Value& result, bool details, DisplayCardReader& cards) {
    result = details ? Json::Value(Json::objectValue) : Json::Value(Json::arrayValue);
    const std::string dir = getSetting("framebufferControlSocketPath", "/dev") + "/";
    for (int n = 0; n < 10; ++n) {
        const std::string name = "fb" + std::to_string(n);
        if (FileExists(dir + name)) {
            add(result, details, name, Json::Value(Json::objectValue));
        }
    }
    for (int n = 0; n < 10; ++n) {
        std::optional<DisplayCard> card = cards.ReadCard(n);
        // Card numbers may have gaps, so a missing one does not end the search.
        if (!card) {
            continue;
        }
        // The set sorts the codes and drops duplicates; all connectors of the card share it.
        std::set<std::string> formats;
        for (uint32_t f : card->formats) {
            formats.insert(FourCharacterCode(f));
        }
        for (const DisplayConnector& c : card->connectors) {
            // A connector without modes is left out of both forms.
            if (c.modes.empty()) {
                continue;
            }
            Json::Value info(Json::objectValue);
            if (details) {
                Json::Value& modes = info["modes"] = Json::Value(Json::arrayValue);
                for (const DisplayMode& m : c.modes) {
                    modes.append(std::to_string(m.width) + "x" + std::to_string(m.height) + " " +
                                 std::to_string(m.refresh) + "hz" + (m.preferred ? " (preferred)" : ""));
                }
                Json::Value& codes = info["formats"] = Json::Value(Json::arrayValue);
                for (const std::string& f : formats) {
                    codes.append(f);
                }
            }
            add(result, details, ConnectorTypeName(c.type) + "-" + std::to_string(c.typeIndex), std::move(info));
        }
    }
}

void GetFrameBufferDevices(Json::Value& result, bool details) {
    DrmCardReader cards;
    GetFrameBufferDevices(result, details, cards);
}
