#pragma once

#include <string>

#include "ThreadedChannelOutput.h"

// Drives one light controlled over MQTT: whenever its one, three or four
// channels change, the payload template, with its keys replaced by the
// values, is published on the configured topic through the daemon's MQTT
// client. Formatting and publishing run on the output's send thread.
class MQTTOutput : public ThreadedChannelOutput {
public:
    MQTTOutput(unsigned int startChannel, unsigned int channelCount);
    ~MQTTOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int RawSendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    // Replaces every template key in text by the value it stands for
    // (R, G, B, W are 0-255).
    static void ReplaceValues(std::string& text, int R, int G, int B, int W);
    // r, g, b in 0..1: hue in degrees, HSI and HSV saturation, intensity
    // and value (0..1).
    static void RGBtoHSIV(double r, double g, double b, double& h, double& sHSI, double& sHSV, double& i, double& v);

private:
    std::string topic;
    std::string payload = "%R%,%G%,%B%";
    int channelType = 3;
    unsigned char lastValues[4] = { 0, 0, 0, 0 };
};
