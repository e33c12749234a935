/*
 * Publishes the state of one light as a text message when its channel values change. Init reads
 * topic, payload template and channel type, and refuses to start without a publisher or with too
 * few channels. RawSendData then compares each frame with the last values taken for publishing,
 * fills a copy of the template through ReplaceValues and publishes it. ReplaceValues gets the hue,
 * saturation, intensity and value keys from RGBtoHSIV.
 */
#include "MQTTOutput.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "ChannelOutputPluginOf.h"
#include "JsonFieldReader.h"
#include "TopicPublisher.h"
#include "common.h"
#include "log.h"

namespace {

// Integer division rounds down: 127 gives 49, 128 gives 50, and only 255 gives 100.
int percentOf(int value) {
    return value * 100 / 255;
}

// Names are matched exactly, including case; an empty or unknown name keeps the current type. Only
// 1, 3 and 4 are returned, which RawSendData relies on for its four-byte buffer.
int typeFromName(const std::string& name, int current) {
    if (name == "RGBW") {
        return 4;
    }
    if (name == "RGB") {
        return 3;
    }
    if (name == "Single") {
        return 1;
    }
    return current;
}

} // namespace

MQTTOutput::MQTTOutput(unsigned int startChannel, unsigned int channelCount) :
    ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "MQTTOutput::MQTTOutput(%u, %u)\n", startChannel, channelCount);
    m_doubleBuffered = 1;
}

MQTTOutput::~MQTTOutput() {
    LogDebug(VB_CHANNELOUT, "MQTTOutput::~MQTTOutput()\n");
}

int MQTTOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "MQTTOutput::Init()\n");
    if (!TheTopicPublisher()) {
        LogWarn(VB_CHANNELOUT, "MQTT Not Configured, cannot start MQTT Output");
        return 0;
    }
    JsonFieldReader reader(config);
    if (reader.has("topic")) {
        topic = reader.getString("topic");
    }
    const std::string configuredPayload = reader.getString("payload");
    // An empty payload counts as not set and keeps the default template.
    if (!configuredPayload.empty()) {
        payload = configuredPayload;
    }
    channelType = typeFromName(reader.getString("channelType"), channelType);
    // One check after all the reads covers an error in any of them.
    if (!reader.ok()) {
        LogErr(VB_CHANNELOUT, "Invalid MQTT output configuration: %s\n", reader.error().c_str());
        return 0;
    }
    // The send thread reads channelType channels from its copy of the
    // output's channels.
    if (m_numChannels < static_cast<unsigned int>(channelType)) {
        LogErr(VB_CHANNELOUT, "MQTT output needs %d channels for its channel type but has %u\n", channelType,
               m_numChannels);
        return 0;
    }
    // Reached only when every check has passed; the earlier returns of 0 leave the base class
    // uninitialised.
    return ThreadedChannelOutput::Init(config);
}

int MQTTOutput::Close() {
    LogDebug(VB_CHANNELOUT, "MQTTOutput::Close()\n");
    return ThreadedChannelOutput::Close();
}

void MQTTOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // The end is inclusive and follows the channel type rather than the configured count: type 4
    // from channel 8 asks for 8 to 11. The type is the default 3 until Init has read it.
    addRange(static_cast<int>(m_firstChannel), static_cast<int>(m_firstChannel) + channelType - 1);
}

void MQTTOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "MQTTOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Topic           : %s\n", topic.c_str());
    LogDebug(VB_CHANNELOUT, "    Payload         : %s\n", payload.c_str());
    LogDebug(VB_CHANNELOUT, "    Type            : %d\n", channelType);
    ThreadedChannelOutput::DumpConfig();
}

int MQTTOutput::RawSendData(unsigned char* channels) {
    LogExcess(VB_CHANNELOUT, "MQTTOutput::RawSendData(%p)\n", channels);
    TopicPublisher* publisher = TheTopicPublisher();
    // Returning before lastValues is updated means that a change made while disconnected is still
    // seen as a change, and published, once the connection is back.
    if (!publisher || !publisher->IsConnected() || topic.empty()) {
        return m_numChannels;
    }
    unsigned char values[4] = { 0, 0, 0, 0 };
    if (channelType == 1) {
        // A single channel is treated as white, so it appears under the W keys and the colour keys
        // are 0.
        values[3] = channels[0];
    } else {
        memcpy(values, channels, channelType);
    }
    if (memcmp(values, lastValues, sizeof(values)) == 0) {
        return m_numChannels;
    }
    memcpy(lastValues, values, sizeof(values));

    // Work on a copy, as the template is needed again for the next change.
    std::string message = payload;
    ReplaceValues(message, values[0], values[1], values[2], values[3]);
    publisher->PublishRaw(topic, message, false, 1);
    return m_numChannels;
}

void MQTTOutput::ReplaceValues(std::string& text, int R, int G, int B, int W) {
    double h, sHSI, sHSV, i, v;
    // White plays no part in hue, saturation, intensity or value.
    RGBtoHSIV(R / 255.0, G / 255.0, B / 255.0, h, sHSI, sHSV, i, v);
    const bool anyFull = R == 255 || G == 255 || B == 255 || W == 255;

    // The keys in their documented order.
    const std::pair<const char*, std::string> keys[] = {
        { "%R%", std::to_string(R) },
        { "%G%", std::to_string(G) },
        { "%B%", std::to_string(B) },
        { "%W%", std::to_string(W) },
        { "%RS%", std::to_string(percentOf(R)) },
        { "%GS%", std::to_string(percentOf(G)) },
        { "%BS%", std::to_string(percentOf(B)) },
        { "%WS%", std::to_string(percentOf(W)) },
        { "%SW%", anyFull ? "ON" : "OFF" },
        { "%H%", std::to_string(static_cast<int>(h)) },
        { "%S%", std::to_string(static_cast<int>(sHSI * 100)) },
        { "%SI%", std::to_string(static_cast<int>(sHSI * 100)) },
        { "%SV%", std::to_string(static_cast<int>(sHSV * 100)) },
        { "%I%", std::to_string(static_cast<int>(i * 100)) },
        { "%V%", std::to_string(static_cast<int>(v * 100)) },
    };
    // Keys are replaced one after another. The inserted text is digits, ON or OFF, without a
    // percent sign, so no later key can be found inside it. The closing percent sign keeps "%S%"
    // from matching the start of "%SI%".
    for (const auto& [key, value] : keys) {
        replaceAll(text, key, value);
    }
}

void MQTTOutput::RGBtoHSIV(double r, double g, double b, double& h, double& sHSI, double& sHSV, double& i, double& v) {
    const double max = std::max({ r, g, b });
    const double min = std::min({ r, g, b });
    const double d = max - min;
    i = (r + g + b) / 3;
    v = max;
    // Black has no saturation; the test also avoids dividing by zero.
    sHSV = max == 0 ? 0 : d / max;
    // Greys have no hue, so 0 is reported. Intensity, value and HSV saturation are already set at
    // this point.
    if (d == 0) {
        h = 0;
        sHSI = 0;
        return;
    }
    // The exact comparison is sound because max is a copy of one of the three inputs. For 1, 0.5,
    // 0.25 the hue is 60 * 0.25 / 0.75 = 20 degrees, with an HSV saturation of 0.75 but an HSI
    // saturation of about 0.57.
    if (max == r) {
        h = 60 * std::fmod((g - b) / d, 6);
    } else if (max == g) {
        h = 60 * ((b - r) / d + 2);
    } else {
        h = 60 * ((r - g) / d + 4);
    }
    sHSI = i == 0 ? 0 : 1 - min / i;
    // Only the red case goes below zero, when blue exceeds green: 1, 0, 0.5 gives -30, which
    // becomes 330.
    if (h < 0) {
        h += 360;
    }
}

ZUV_CHANNEL_OUTPUT_PLUGIN(MQTTPlugin, "MQTT", MQTTOutput)
