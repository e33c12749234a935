#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BBBPru.h"
#include "ChannelOutput.h"
#include "PRUCoreClaim.h"
#include "PRUDdrClaim.h"

class PixelString;

// WS281x pixel strings on a BeagleBone string cape, one per header output,
// driven by PRU programs built at start. One program on PRU 1 drives every
// port; on request the ports on GPIO bank 0 get a program of their own on
// PRU 0. Each frame the ports' bytes are interleaved into a DDR buffer the
// PRU reads while the host fills the other one.
//
// Init and Close run on the main thread; PrepData, SendData and
// OverlayTestData on the channel-output thread.
class BBB48StringOutput : public ChannelOutput {
public:
    // One PRU's share of the ports and its double buffer in DDR.
    class FrameData {
    public:
        std::vector<int> strings; // port index per slot, -1 for an empty slot
        uint8_t* lastData = nullptr;
        uint8_t* nextData = nullptr;
        uint32_t frameSize = 0; // slots x max(maxStringLen, 2400)
        int maxStringLen = 0;
        bool copyToPruRam = true;
        uint32_t frameStringLen = 0;

        // Bytes one slot may fill in a buffer.
        uint32_t slotStride() const noexcept { return strings.empty() ? 0 : frameSize / (uint32_t)strings.size(); }
    };

    BBB48StringOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBB48StringOutput() override;

    std::string GetOutputType() const override { return "BBB Pixel Strings"; }
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void OverlayTestData(unsigned char* channelData, int cycleCount, float percentOfCycle, int testType) override;
    bool SupportsTesting() const override { return true; }
    void DumpConfig() override;

    // The most ports a string cape has.
    static constexpr int MAX_PORTS = 48;

private:
    bool StartPRU(bool split);
    void StopPRU(bool wait);
    void prepData(FrameData& frameData, unsigned char* channelData);
    void sendData(FrameData& frameData, uint32_t* word0);
    void createOutputLengths(FrameData& frameData, const std::string& prefix, std::vector<std::string>& defines);
    bool writePinConfiguration(const FrameData& frameData, const std::string& file, std::vector<std::string>& defines);
    bool placeBuffers();
    void warn(const std::string& text) const;

    std::string subType;
    FrameData gpio0Frame;
    FrameData mainFrame;
    std::vector<PixelString*> ports;
    int frameCount = 0;
    // Held while this output's programs may run on the cores.
    PRUCoreClaim pru1Claim;
    PRUCoreClaim pru0Claim;
    PRUDdrClaim ddrClaim; // the frame buffers' bytes of the DDR region
    std::unique_ptr<BBBPru> pru1;
    uint32_t* pru1Words = nullptr;
    std::unique_ptr<BBBPru> pru0;
    uint32_t* pru0Words = nullptr;
    int testCycle = -1;
    int testType = 0;
    float testPercent = 0.0f;

    Json::Value pinout;
};
