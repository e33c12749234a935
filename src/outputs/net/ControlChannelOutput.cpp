/*
 * Turns a channel value into command presets. Init builds a map from channel value to preset names
 * out of the configuration, and SendData looks the first byte of its data up in that map whenever
 * the byte differs from the one seen last. The map is only read after Init, so lastValue is the
 * one thing that changes from frame to frame.
 */
#include "ControlChannelOutput.h"

#include "ChannelOutputPluginOf.h"
#include "Commands.h"
#include "JsonFieldReader.h"
#include "Warnings.h"
#include "log.h"

ControlChannelOutput::ControlChannelOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
}

ControlChannelOutput::~ControlChannelOutput() {
}

int ControlChannelOutput::Init(Json::Value config) {
    auto warn = [](const std::string& warning) {
        LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
        WarningHolder::AddWarning(warning);
    };
    const Json::Value* values = JsonMember(config, "values");
    if (values && !values->isArray()) {
        warn("Control channel output: \"values\" is not a list - no presets are triggered");
        values = nullptr;
    }
    // Raised before any check, so warnings count items from 1 and skipped items keep their place
    // in the numbering.
    int index = 0;
    // The conditional yields a Json::Value of its own, a copy of the list or an empty array, which
    // the range-for keeps alive for the whole loop.
    for (const Json::Value& element : values ? *values : Json::Value(Json::arrayValue)) {
        const std::string item = "Control channel output: value " + std::to_string(++index);
        if (!element.isObject()) {
            warn(item + " is not an object - skipped");
            continue;
        }
        JsonFieldReader r(element);
        const std::string preset = r.getString("preset");
        const Json::Value& v = element["value"];
        if (!r.ok()) {
            warn(item + ": " + r.error() + " - skipped");
            continue;
        }
        if (preset.empty()) {
            continue;
        }
        // A missing "value" reads as null, which is not integral, so it ends here too.
        if (!v.isIntegral() || v.asLargestInt() < 0) {
            warn(item + " for preset " + preset + " is not a channel value - skipped");
            continue;
        }
        const Json::LargestUInt value = v.asLargestUInt();
        if (value > 255) {
            warn(item + " for preset " + preset + " is " + std::to_string(value) + ", beyond 255 - taken as " +
                 std::to_string(value % 256));
        }
        // A value beyond 255 wraps: 300 is filed under 44. Items with the same value add up and
        // are triggered in list order.
        presets[static_cast<uint8_t>(value % 256)].push_back(preset);
    }
    return ChannelOutput::Init(config);
}

int ControlChannelOutput::SendData(unsigned char* channelData) {
    const uint8_t v = channelData[0];
    // lastValue starts at 0, so a channel that is 0 from the start triggers nothing; presets for 0
    // run only when it returns to 0.
    if (v == lastValue) {
        return 1;
    }
    // Stored before the lookup, so values without presets count as changes as well: 5, 7, 5
    // triggers the presets of 5 twice. A preset that fails is not tried again while the value
    // stays.
    lastValue = v;
    auto found = presets.find(v);
    if (found == presets.end()) {
        return 1;
    }
    for (const std::string& name : found->second) {
        if (!CommandManager::INSTANCE.TriggerPreset(name)) {
            LogWarn(VB_CHANNELOUT, "Control channel value %d: could not trigger preset \"%s\"\n", v, name.c_str());
        }
    }
    return 1;
}

void ControlChannelOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    addRange(m_firstChannel, m_firstChannel);
}

void ControlChannelOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    for (const auto& [value, names] : presets) {
        std::string line = "    Value " + std::to_string(value) + ":";
        for (const std::string& name : names) {
            line += " \"" + name + "\"";
        }
        LogDebug(VB_CHANNELOUT, "%s\n", line.c_str());
    }
}

ZUV_CHANNEL_OUTPUT_PLUGIN(ControlChannelOutputPlugin, "ControlChannelOutput", ControlChannelOutput)
