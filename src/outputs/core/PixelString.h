#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "ChannelLimits.h"
#include "ColorOrder.h"

// Longest run of nodes (start nulls, pixels and end nulls) one string may have.
constexpr int MAX_PIXEL_STRING_LENGTH = 1600;

// Spare bytes after the channels of the channel-data buffer: the first always
// holds 0 and is what null nodes and a marker's "off" bytes read; the other
// always holds 255 for a marker's "on" bytes.
constexpr int PIXEL_STRING_ZERO_INDEX = 8388608;
constexpr int PIXEL_STRING_FULL_INDEX = 8388612;

// One run of pixels on a port, fed from a start channel of the channel-data
// buffer, or a smart-receiver marker that tells the receivers where their
// sub-port's data starts.
class VirtualString {
public:
    VirtualString();
    // A receiver marker of the given type (0 to 3; any other type has no
    // bytes) announcing the given receiver.
    VirtualString(int markerType, uint8_t receiver);

    bool isSmartReceiver() const noexcept { return receiverIndex < 128; }
    bool isVortanV5SmartReceiver() const noexcept {
        return isSmartReceiver() && markerLeadCount == 0 && markerOnCount == 0 && markerTailCount == 0;
    }
    int channelsPerNode() const noexcept;
    // Number of nodes this string sends: nulls and pixels.
    int nodeCount() const noexcept { return startNulls + pixelCount + endNulls; }

    int startChannel = 0;
    int pixelCount = 0;
    int groupCount = 0;
    int reverse = 0;
    ZUVColorOrder colorOrder = ZUVColorOrder::kColorOrderRGB;
    int startNulls = 0;
    int endNulls = 0;
    int zigZag = 0;
    int brightness = 100;
    float gamma = 1.0f;
    uint8_t brightnessTable[256];
    int whitePosition = -1;
    uint8_t receiverIndex = 255;
    uint8_t markerLeadCount = 0;
    uint8_t markerOnCount = 0;
    uint8_t markerTailCount = 0;
    std::string description;

    // Set by PixelString::Init: where this string's source indices start in
    // the port's map, and how many output bytes the string has.
    int* mapStart = nullptr;
    int mapLength = 0;
};

// A point in a port's output stream where the shift-register output switches
// a line around a receiver marker.
struct GPIOCommand {
    GPIOCommand(int port, int offset, int type) noexcept : port(port), offset(offset), type(type) {}

    int port;
    int offset; // byte offset in the port's output
    int type;   // 0 or 1
    int reserved = 0;
};

// One pixel output port: its virtual strings, the map from every output byte
// to the channel and brightness table it comes from, and the port's output
// bytes for each frame. Built on the main thread by the owning output's Init,
// then only read; prepareOutput runs on the thread that sends the port.
class PixelString {
public:
    explicit PixelString(bool allowSmartReceivers = false);
    ~PixelString();
    PixelString(const PixelString&) = delete;
    PixelString& operator=(const PixelString&) = delete;

    // Reads the port's JSON object and builds its strings and map; false on
    // the first invalid string (warned about), leaving the port partly built.
    // pinConfig, when given, registers the port with the output monitor.
    bool Init(const Json::Value& config, const Json::Value* pinConfig = nullptr);

    bool ReadVirtualString(const Json::Value& config, VirtualString& vs) const;
    void AddVirtualString(const VirtualString& vs);
    // One pixel that always sends 0.
    void AddNullPixelString();

    void SetupMap(int firstIndex, const VirtualString& vs);
    // Reverses the nodes of step map entries from the node at first to the
    // node at last; returns the number of nodes swapped.
    int FlipPixels(int firstIndex, int lastIndex, int step);
    void DumpMap(const char* title);
    void DumpConfig();

    // Fills outputBytes for this frame from the channel-data buffer (which
    // must include the spare bytes after the channels) and returns it.
    uint8_t* prepareOutput(const uint8_t* channelData);

    // Adds overlay models for the strings of the given ports, named from
    // their descriptions, unless the overlay manager has auto-creation off.
    static void AutoCreateOverlayModels(const std::vector<PixelString*>& ports);

    // The highest port number a port may have: as many ports as one pixel
    // each would fill the channel data.
    static constexpr int kMaxPortNumber = static_cast<int>(ZUV_MAX_CHANNELS / 3) - 1;

    int portNumber = 0;
    int dumpChannelOffset = 0;
    int outputByteCount = 0;
    std::vector<uint8_t> outputBytes;
    std::vector<VirtualString> virtualStrings;
    std::vector<GPIOCommand> switchPoints;
    std::vector<int> sourceIndexMap;
    std::vector<uint8_t*> brightnessTables;
    int receiverKind = 0;
    bool receiversAllowed;

private:
    bool build(const Json::Value& config, const Json::Value* pinConfig);
    void setupReceiverMarker(int firstIndex, const VirtualString& vs);
    bool addStringsOf(const Json::Value& config, const char* key, int& added);
};

// One overlay model the pixel strings of a set of ports describe.
struct AutoOverlayModel {
    std::string name;
    int startChannel = 0; // 0-based
    int channelCount = 0;
    int channelsPerNode = 0;
    std::string orientation;
    std::string startCorner;
    int stringCount = 0;
};

// The models AutoCreateOverlayModels would add, in name order, before asking
// which of them exist already.
std::vector<AutoOverlayModel> PlanAutoOverlayModels(const std::vector<PixelString*>& ports);
