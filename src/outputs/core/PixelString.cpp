/*
 * Turns a port's JSON settings into a flat map from output byte to source channel, then uses that
 * map to fill the port's bytes for a frame. Init runs build, which reads strings and receiver
 * markers in wire order, sizes the map from their running byte total and lets SetupMap fill in one
 * string's stretch at a time. prepareOutput then only looks up: map entry, channel value,
 * brightness table. The strings hold pointers into the map, and brightnessTables points into the
 * strings, so neither vector may grow or be reallocated once build has finished.
 */
#include "PixelString.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "OutputMonitor.h"
#include "Warnings.h"
#include "log.h"

namespace {

void identityTable(uint8_t* table) noexcept {
    for (int x = 0; x < 256; ++x) {
        table[x] = static_cast<uint8_t>(x);
    }
}

// Entry x is brightness * 2.55 * (x / 255)^gamma, rounded. With brightness 50 and gamma 1, input
// 200 gives 127.5 * 200 / 255 = 100; with brightness 100 and gamma 2, input 128 gives 64. The two
// clamps keep the value inside what a uint8_t can hold before the cast.
void fillBrightnessTable(VirtualString& vs) noexcept {
    const float scale = vs.brightness * 2.55f;
    for (int x = 0; x < 256; ++x) {
        const float v = static_cast<float>(scale * std::pow(x / 255.0, static_cast<double>(vs.gamma)));
        if (v > 255.0f) {
            vs.brightnessTable[x] = 255;
        } else if (v < 0.0f) {
            vs.brightnessTable[x] = 0;
        } else {
            vs.brightnessTable[x] = static_cast<uint8_t>(std::roundf(v));
        }
    }
}

// Returns false in every case, so a caller can log, warn and fail in one return statement.
bool refuse(const std::string& condition) {
    LogErr(VB_CHANNELOUT, "Invalid PixelString Config %s\n", condition.c_str());
    WarningHolder::AddWarning("Invalid PixelString Config: " + condition);
    return false;
}

// Marker layouts by type: lead, on and tail node counts.
struct MarkerLayout {
    uint8_t lead;
    uint8_t on;
    uint8_t tail;
};
// Indexed by marker type. The totals are 36, 72, 90 and 10 bytes, since a marker node is one byte.
constexpr MarkerLayout kMarkerLayouts[] = { { 0, 18, 18 }, { 18, 36, 18 }, { 18, 54, 18 }, { 10, 0, 0 } };

// Keys of the strings behind each receiver, the first receiver's first.
constexpr const char* kStringKeys[] = { "virtualStrings",  "virtualStringsB", "virtualStringsC",
                                        "virtualStringsD", "virtualStringsE", "virtualStringsF" };
constexpr int kMaxReceivers = sizeof(kStringKeys) / sizeof(kStringKeys[0]);

} // namespace

VirtualString::VirtualString() {
    identityTable(brightnessTable);
}

// The three counts are summed into pixelCount so that nodeCount, and with it the port's byte
// total, covers markers without a special case. The identity table matters here: a marker's 0 and
// 255 must reach the wire unchanged. A type outside the table leaves a marker of zero bytes that
// still counts as a smart receiver, provided receiver is below 128.
VirtualString::VirtualString(int markerType, uint8_t receiver) : receiverIndex(receiver) {
    identityTable(brightnessTable);
    if (markerType >= 0 && markerType < static_cast<int>(sizeof(kMarkerLayouts) / sizeof(kMarkerLayouts[0]))) {
        const MarkerLayout& m = kMarkerLayouts[markerType];
        markerLeadCount = m.lead;
        markerOnCount = m.on;
        markerTailCount = m.tail;
        pixelCount = m.lead + m.on + m.tail;
    }
}

// The marker and single-colour test comes first, so whitePosition has no effect on those strings.
// This width must not change after AddVirtualString has counted the string, or the byte total and
// the map would disagree.
int VirtualString::channelsPerNode() const noexcept {
    if (isSmartReceiver() || colorOrder == ZUVColorOrder::kColorOrderONE) {
        return 1;
    }
    return whitePosition != -1 ? 4 : 3;
}

PixelString::PixelString(bool allowSmartReceivers) : receiversAllowed(allowSmartReceivers) {
}

PixelString::~PixelString() = default;

bool PixelString::ReadVirtualString(const Json::Value& config, VirtualString& vs) const {
    JsonFieldReader reader(config);
    vs.startChannel = reader.getInt("startChannel");
    vs.pixelCount = reader.getInt("pixelCount");
    vs.groupCount = reader.getInt("groupCount");
    vs.reverse = reader.getInt("reverse");
    vs.startNulls = reader.getInt("nullNodes");
    if (reader.has("description")) {
        vs.description = reader.getString("description");
    }
    vs.endNulls = reader.getInt("endNulls", 0);
    vs.zigZag = reader.getInt("zigZag");
    vs.brightness = reader.getInt("brightness");
    const std::string gammaText = reader.getString("gamma");
    std::string order = reader.getString("colorOrder");
    // The reader is asked once, after the required fields have been fetched, so nothing read above
    // may be relied on before this point.
    if (!reader.ok()) {
        return refuse(reader.error());
    }

    if (vs.brightness > 100 || vs.brightness < 0) {
        vs.brightness = 100;
    }
    // Text that is not a number parses as 0 and ends up at 0.01. Staying above zero also keeps
    // entry 0 of the brightness table at 0, because pow(0, 0) would be 1 and would light the null
    // nodes.
    double gamma = std::strtod(gammaText.c_str(), nullptr);
    if (!(gamma >= 0.01)) { // NaN included
        gamma = 0.01;
    } else if (gamma > 50.0) {
        gamma = 50.0;
    }
    vs.gamma = static_cast<float>(gamma);

    if (vs.pixelCount < 0) {
        return refuse("vs.pixelCount < 0");
    }
    if (vs.pixelCount > MAX_PIXEL_STRING_LENGTH) {
        return refuse("vs.pixelCount > MAX_PIXEL_STRING_LENGTH");
    }
    // An empty string is accepted, but its other settings are dropped: only the description
    // survives the reset. It therefore has no nulls and sends no bytes, yet addStringsOf still
    // counts it as added.
    if (vs.pixelCount == 0) {
        std::string description = std::move(vs.description);
        vs = VirtualString();
        vs.description = std::move(description);
        vs.groupCount = 1;
        return true;
    }
    const std::pair<bool, const char*> checks[] = {
        { vs.startChannel < 0, "vs.startChannel < 0" },
        { vs.startChannel > static_cast<int>(ZUV_MAX_CHANNELS), "vs.startChannel > ZUVD_MAX_CHANNELS" },
        { vs.startNulls < 0, "vs.startNulls < 0" },
        { vs.startNulls > MAX_PIXEL_STRING_LENGTH, "vs.startNulls > MAX_PIXEL_STRING_LENGTH" },
        { vs.endNulls < 0, "vs.endNulls < 0" },
        { vs.endNulls > MAX_PIXEL_STRING_LENGTH, "vs.endNulls > MAX_PIXEL_STRING_LENGTH" },
        { (vs.startNulls + vs.pixelCount + vs.endNulls) > MAX_PIXEL_STRING_LENGTH,
          "(vs.startNulls + vs.pixelCount + vs.endNulls) > MAX_PIXEL_STRING_LENGTH" },
        { vs.reverse < 0, "vs.reverse < 0" },
        { vs.reverse > 1, "vs.reverse > 1" },
        { vs.groupCount < 0, "vs.groupCount < 0" },
        { vs.groupCount > vs.pixelCount, "vs.groupCount > vs.pixelCount" },
        { vs.zigZag > vs.pixelCount, "vs.zigZag > vs.pixelCount" },
        { vs.zigZag < 0, "vs.zigZag < 0" },
    };
    // The list is in order of precedence: only the first condition that holds is reported.
    for (const auto& [failed, condition] : checks) {
        if (failed) {
            return refuse(condition);
        }
    }

    // A fourth letter is white, and only its place is kept: "WRGB" gives position 0 and "RGBW"
    // position 3, both leaving "RGB" to be parsed. Any four-letter order not starting with W is
    // treated as white last. A single letter, whichever it is, becomes "W".
    if (order.size() == 4) {
        if (order[0] == 'W') {
            vs.whitePosition = 0;
            order = order.substr(1);
        } else {
            vs.whitePosition = 3;
            order = order.substr(0, 3);
        }
    } else if (order.size() == 1) {
        order = "W";
    }
    vs.colorOrder = ColorOrderFromString(order);
    if (!order.empty() && ColorOrderToString(vs.colorOrder) != order) {
        LogWarn(VB_CHANNELOUT, "Unknown color order '%s' on a pixel string, using RGB\n", order.c_str());
    }

    // A group of one pixel is the same as no grouping, and 0 is the value SetupMap tests to skip
    // the division.
    if (vs.groupCount == 1) {
        vs.groupCount = 0;
    }
    // Segments of one pixel, or one segment as long as the string, leave nothing to turn round, so
    // both become "no zig-zag".
    if (vs.zigZag == 1 || vs.zigZag == vs.pixelCount) {
        vs.zigZag = 0;
    }

    // Every source channel the string reads must be a channel, not one of
    // the spare bytes past them.
    const int sourcePixels = vs.groupCount ? (vs.pixelCount + vs.groupCount - 1) / vs.groupCount : vs.pixelCount;
    if (static_cast<int64_t>(vs.startChannel) + static_cast<int64_t>(sourcePixels) * vs.channelsPerNode() >
        static_cast<int64_t>(ZUV_MAX_CHANNELS)) {
        return refuse("(vs.startChannel + source channels) > ZUVD_MAX_CHANNELS");
    }

    fillBrightnessTable(vs);
    return true;
}

// Keeps outputByteCount equal to the bytes of the strings in the list. Adding to virtualStrings
// directly would leave the map and the output buffer too short.
void PixelString::AddVirtualString(const VirtualString& vs) {
    virtualStrings.push_back(vs);
    outputByteCount += vs.nodeCount() * vs.channelsPerNode();
}

// With the default RGB order its map entries are 8388608 to 8388610, which stay below the full-on
// byte at 8388612.
void PixelString::AddNullPixelString() {
    VirtualString vs;
    vs.startChannel = PIXEL_STRING_ZERO_INDEX;
    vs.pixelCount = 1;
    AddVirtualString(vs);
}

// Reads and appends the strings of one key; counts the strings added.
bool PixelString::addStringsOf(const Json::Value& config, const char* key, int& added) {
    added = 0;
    const Json::Value* strings = config.find(key, key + strlen(key));
    if (!strings || strings->isNull()) {
        return true;
    }
    if (!strings->isArray()) {
        return refuse(std::string("'") + key + "' is not a list");
    }
    for (const Json::Value& item : *strings) {
        VirtualString vs;
        // Strings added before a failing one stay in the list and in the byte count, which Init
        // relies on when it sizes the buffer of a refused port.
        if (!ReadVirtualString(item, vs)) {
            return false;
        }
        AddVirtualString(vs);
        ++added;
    }
    return true;
}

bool PixelString::Init(const Json::Value& config, const Json::Value* pinConfig) {
    if (build(config, pinConfig)) {
        return true;
    }
    // A refused port keeps what was read, but its buffer holds every byte
    // the strings read so far claim, so an owner that still sends or tests
    // the port sends zeros instead of reading past the buffer.
    outputBytes.assign(std::max(outputByteCount, 2400), 0);
    return false;
}

bool PixelString::build(const Json::Value& config, const Json::Value* pinConfig) {
    if (!config.isObject()) {
        return refuse("the port is not a JSON object");
    }
    JsonFieldReader reader(config);
    // The port is named "Port #" + (number + 1) for the output monitor.
    portNumber = reader.getInt("portNumber", 0, 0, kMaxPortNumber);
    outputByteCount = 0;
    receiverKind = 0;
    virtualStrings.clear();
    switchPoints.clear();

    int receivers = 1;
    const int differentialType = receiversAllowed ? reader.getInt("differentialType") : 0;
    if (!reader.ok()) {
        return refuse(reader.error());
    }
    // Types 1 to 3 give kind 1 with 1 to 3 receivers, 4 to 9 give kind 2 with 1 to 6, and higher
    // ones give kind 3 with the type less 9. Type 5, for example, is kind 2 with two receivers.
    if (differentialType > 0) {
        if (differentialType <= 3) {
            receiverKind = 1;
            receivers = differentialType;
        } else if (differentialType <= 9) {
            receiverKind = 2;
            receivers = differentialType - 3;
        } else {
            receiverKind = 3;
            receivers = differentialType - 9;
        }
        if (receivers > kMaxReceivers) {
            LogWarn(VB_CHANNELOUT, "Port %d: differentialType %d asks for %d receivers, using the first %d\n",
                    portNumber, differentialType, receivers, kMaxReceivers);
            receivers = kMaxReceivers;
        }
        receiversAllowed = true;
    } else {
        receiversAllowed = false;
    }

    // Only kind 1 announces its first receiver; the marker has to be added before that receiver's
    // strings because list order is wire order.
    if (receiverKind == 1) {
        AddVirtualString(VirtualString(0, 0));
    }
    int added = 0;
    if (!addStringsOf(config, kStringKeys[0], added)) {
        return false;
    }
    int totalAdded = added;
    // Gives the first receiver one dark pixel to send when it has no strings of its own.
    if (added == 0 && (receiverKind == 1 || receiverKind == 2)) {
        AddNullPixelString();
    }
    // The marker goes in before it is known whether the receiver has strings. If it has none, the
    // last receiver's marker is taken back along with its bytes, while an earlier one keeps its
    // marker and gets a dark pixel. Kind 3 uses type 4, which lies outside the layout table and so
    // adds no bytes.
    for (int i = 1; i < receivers; ++i) {
        const int byteCountBefore = outputByteCount;
        const int markerType = receiverKind == 1 ? i : (receiverKind == 2 ? 3 : 4);
        AddVirtualString(VirtualString(markerType, static_cast<uint8_t>(i)));
        if (!addStringsOf(config, kStringKeys[i], added)) {
            return false;
        }
        totalAdded += added;
        if (added == 0) {
            if (i == receivers - 1) {
                virtualStrings.pop_back();
                outputByteCount = byteCountBefore;
            } else {
                AddNullPixelString();
            }
        }
    }
    // With no strings configured at all, the markers and dark pixels added so far are thrown away
    // and one empty string is left, so the port sends nothing.
    if (totalAdded == 0) {
        virtualStrings.clear();
        outputByteCount = 0;
        AddVirtualString(VirtualString());
    }

    if (pinConfig) {
        OutputMonitor::INSTANCE.AddPortConfiguration("Port #" + std::to_string(portNumber + 1), *pinConfig,
                                                     outputByteCount > 0);
    }

    // Everything starts as the zero byte, so null nodes need no further work: SetupMap writes only
    // the pixels. For 2 start nulls, 10 RGB pixels and 1 end null, the string takes 39 entries,
    // its pixels start at entry 6 and the last 3 stay dark.
    sourceIndexMap.assign(outputByteCount, PIXEL_STRING_ZERO_INDEX);
    brightnessTables.assign(outputByteCount, nullptr);
    int index = 0;
    // Must loop by reference: the map pointer and length are stored in the list's own strings, and
    // the table pointers refer to them.
    for (VirtualString& vs : virtualStrings) {
        const int cpn = vs.channelsPerNode();
        vs.mapStart = sourceIndexMap.data() + index;
        vs.mapLength = vs.nodeCount() * cpn;
        SetupMap(index + vs.startNulls * cpn, vs);
        std::fill_n(brightnessTables.begin() + index, vs.mapLength, &vs.brightnessTable[0]);
        index += vs.mapLength;
    }
    if (outputByteCount > 0) {
        switchPoints.emplace_back(portNumber, outputByteCount, 0);
    }
    outputBytes.assign(std::max(outputByteCount, 2400), 0);
    return true;
}

// Each off block is bracketed by a switch to 0 at its start and to 1 at its end. Type 1 placed at
// byte 100 gives 0 at 100, 1 at 118, 0 at 154 and 1 at 172. An empty block adds no switch points,
// so type 0 has only the pair around its tail.
void PixelString::setupReceiverMarker(int firstIndex, const VirtualString& vs) {
    int index = firstIndex;
    auto offBlock = [&](int count) {
        if (count > 0) {
            switchPoints.emplace_back(portNumber, index, 0);
            std::fill_n(sourceIndexMap.begin() + index, count, PIXEL_STRING_ZERO_INDEX);
            index += count;
            switchPoints.emplace_back(portNumber, index, 1);
        }
    };
    offBlock(vs.markerLeadCount);
    std::fill_n(sourceIndexMap.begin() + index, vs.markerOnCount, PIXEL_STRING_FULL_INDEX);
    index += vs.markerOnCount;
    offBlock(vs.markerTailCount);
}

void PixelString::SetupMap(int firstIndex, const VirtualString& vs) {
    if (vs.isSmartReceiver()) {
        setupReceiverMarker(firstIndex, vs);
        return;
    }
    const int cpn = vs.channelsPerNode();
    // Wire order of the colour bytes from a source pixel laid out R, G, B.
    // GBR and BRG keep the order configurations have always been set up
    // against, which is not the mirror of their names.
    static constexpr int kColourSources[6][3] = {
        { 0, 1, 2 }, // RGB
        { 0, 2, 1 }, // RBG
        { 1, 0, 2 }, // GRB
        { 2, 0, 1 }, // GBR
        { 1, 2, 0 }, // BRG
        { 2, 1, 0 }, // BGR
    };
    const int order = static_cast<int>(vs.colorOrder);
    const int* sources = kColourSources[(order >= 0 && order < 6) ? order : 0];
    // Pixels of a group share one source pixel. With start channel 30, groups of 3 and GRB, pixel
    // 7 uses source pixel 2 at channel 36 and maps to 37, 36, 38.
    for (int i = 0; i < vs.pixelCount; ++i) {
        const int sourcePixel = vs.groupCount ? i / vs.groupCount : i;
        const int s = vs.startChannel + sourcePixel * cpn;
        int* out = sourceIndexMap.data() + firstIndex + i * cpn;
        if (vs.colorOrder == ZUVColorOrder::kColorOrderONE) {
            out[0] = s;
            continue;
        }
        int colour = s;
        // White sent first is also read first, so the colours move up one channel; white sent last
        // is read from the fourth channel.
        if (vs.whitePosition == 0) {
            *out++ = s;
            colour = s + 1;
        }
        out[0] = colour + sources[0];
        out[1] = colour + sources[1];
        out[2] = colour + sources[2];
        if (vs.whitePosition == 3) {
            out[3] = s + 3;
        }
    }
    DumpMap("BEFORE ZIGZAG");

    // Zig-zag folds only this string: its segments are counted from its own
    // first pixel, and only whole segments inside it are turned round.
    const int pixelBytes = vs.pixelCount * cpn;
    if (vs.zigZag > 0) {
        const int segment = vs.zigZag * cpn;
        // Starts at the second segment and skips every other one. Ten pixels with a zig-zag of 3
        // turn round pixels 3 to 5 only: the segment at pixel 9 is incomplete and stays as it is.
        for (int start = firstIndex + segment; start + segment <= firstIndex + pixelBytes; start += 2 * segment) {
            FlipPixels(start, start + segment - cpn, cpn);
        }
        DumpMap("AFTER ZIGZAG");
    }
    // Runs after the zig-zag, so it mirrors the folded order; swapping the two steps can give a
    // different map when the last segment is incomplete. The nulls at either end keep their
    // places.
    if (vs.reverse == 1 && vs.pixelCount > 1) {
        FlipPixels(firstIndex, firstIndex + pixelBytes - cpn, cpn);
        DumpMap("AFTER REVERSE");
    }
}

// Both indices name the first entry of a node and must be a multiple of step apart, otherwise the
// swapped ranges could overlap. Whole nodes are exchanged, so the colour order inside them
// survives. With five nodes the middle one stays and the result is 4.
int PixelString::FlipPixels(int firstIndex, int lastIndex, int step) {
    int swapped = 0;
    while (firstIndex < lastIndex) {
        std::swap_ranges(sourceIndexMap.begin() + firstIndex, sourceIndexMap.begin() + firstIndex + step,
                         sourceIndexMap.begin() + lastIndex);
        firstIndex += step;
        lastIndex -= step;
        swapped += 2;
    }
    return swapped;
}

void PixelString::DumpMap(const char* title) {
    if (!WillLog(LOG_EXCESS, VB_CHANNELOUT)) {
        return;
    }
    LogExcess(VB_CHANNELOUT, "OutputMap: %s\n", title);
    // Prints the whole port's map, so while build is still running the strings not yet set up show
    // only the zero index.
    for (int i = 0; i < outputByteCount; ++i) {
        LogExcess(VB_CHANNELOUT, "map[%d] = %d\n", i, sourceIndexMap[i]);
    }
}

void PixelString::DumpConfig() {
    if (!WillLog(LOG_DEBUG, VB_CHANNELOUT)) {
        return;
    }
    LogDebug(VB_CHANNELOUT, "        port number      : %d\n", portNumber);
    int number = 0;
    for (const VirtualString& vs : virtualStrings) {
        // Markers are left out and do not use up a number, so the numbers printed can differ from
        // positions in virtualStrings.
        if (vs.isSmartReceiver()) {
            continue;
        }
        LogDebug(VB_CHANNELOUT, "        --- Virtual String #%d ---\n", ++number);
        LogDebug(VB_CHANNELOUT, "        description   : %s\n", vs.description.c_str());
        LogDebug(VB_CHANNELOUT, "        start channel : %d\n", vs.startChannel + dumpChannelOffset);
        LogDebug(VB_CHANNELOUT, "        pixel count   : %d\n", vs.pixelCount);
        LogDebug(VB_CHANNELOUT, "        group count   : %d\n", vs.groupCount);
        LogDebug(VB_CHANNELOUT, "        reverse       : %d\n", vs.reverse);
        const std::string order = ColorOrderToString(vs.colorOrder);
        if (vs.whitePosition == 0) {
            LogDebug(VB_CHANNELOUT, "        color order   : W%s\n", order.c_str());
        } else {
            LogDebug(VB_CHANNELOUT, "        color order   : %s\n", order.c_str());
        }
        LogDebug(VB_CHANNELOUT, "        start nulls   : %d\n", vs.startNulls);
        LogDebug(VB_CHANNELOUT, "        end nulls     : %d\n", vs.endNulls);
        LogDebug(VB_CHANNELOUT, "        zig zag       : %d\n", vs.zigZag);
        LogDebug(VB_CHANNELOUT, "        brightness    : %d\n", vs.brightness);
        LogDebug(VB_CHANNELOUT, "        gamma         : %.3f\n", vs.gamma);
    }
}

// The stretches written add up to outputByteCount, so they fit the buffer. A string whose map was
// never set has length 0 and writes nothing, which leaves the zeros Init put there for a refused
// port.
uint8_t* PixelString::prepareOutput(const uint8_t* channelData) {
    uint8_t* out = outputBytes.data();
    for (const VirtualString& vs : virtualStrings) {
        const int* map = vs.mapStart;
        const uint8_t* table = vs.brightnessTable;
        for (int i = 0; i < vs.mapLength; ++i) {
            out[i] = table[channelData[map[i]]];
        }
        out += vs.mapLength;
    }
    return outputBytes.data();
}
