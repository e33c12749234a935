#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BBBPru.h"
#include "ChannelOutput.h"
#include "PRUCoreClaim.h"
#include "PRUDdrClaim.h"
#include "Plugin.h"

class PixelString;
class VortanV5Support;

// WS281x pixel ports behind shift registers on a BeagleBone cape: each PRU
// core drives 10 header pins and serves 64 slots (8 data lines x 8 positions
// along a line's register chain). Every frame the ports' bytes become bit
// planes in a DDR buffer the core reads; a table in the core's data RAM says
// at which channel offsets which slots start and stop. Ports that feed v5
// smart receivers also get configuration packets, sent every 12th frame.
//
// Init, Close and addControlCallbacks run on the main thread; PrepData,
// SendData and OverlayTestData on the channel-output thread.
class BBShiftStringOutput : public ChannelOutput {
public:
    static constexpr int SLOTS = 64;
    static constexpr int IMAGE_BYTES = 3648; // 57 blocks of 64 bytes
    static constexpr int IMAGE_COUNT = 12;

    class FrameData {
    public:
        FrameData();

        int strings[SLOTS];
        PRUCoreClaim claim; // held while this output's program may run on the core
        std::unique_ptr<BBBPru> pru;
        uint32_t* pruWords = nullptr;
        std::vector<uint8_t> interleave; // byte j of slot s at j x 64 + s
        std::vector<uint8_t> bitPlanes;
        uint8_t* lastData = nullptr;
        uint8_t* nextData = nullptr;
        uint32_t frameSize = 0; // max(maxStringLen, 2400) x 64
        int maxStringLen = 0;
        uint32_t frameStringLen = 0;
        std::vector<uint8_t> configImages[IMAGE_COUNT]; // empty: none
        int imageIndex = 0;
    };

    BBShiftStringOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBShiftStringOutput() override;

    std::string GetOutputType() const override { return "BBB Pixel Strings"; }
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void OverlayTestData(unsigned char* channelData, int cycleCount, float percentOfCycle, int testType) override;
    bool SupportsTesting() const override { return true; }
    void DumpConfig() override;

    void addControlCallbacks(FDCallbackMap& callbacks);

    // Turns blocks of 64 channel-major bytes into bit planes: target byte
    // 8g + k gets in bit p the bit (7 - g) of source byte 8p + k.
    static void bitFlipData(const uint8_t* source, uint8_t* target, uint32_t blocks);

    // Whether the output still exists (its plug-in keeps a list of the
    // outputs it made, which the set-up may have deleted since).
    static bool isLive(const BBShiftStringOutput* output);

private:
    bool StartPRU();
    void StopPRU(bool wait);
    void prepData(FrameData& frameData, unsigned char* channelData);
    void sendData(FrameData& frameData);
    void createOutputLengths(FrameData& frameData);
    int offsetRecordCount(const FrameData& frameData) const;
    void buildConfigImages(const Json::Value& pinout);
    void warn(const std::string& text) const;

    std::string subType;
    FrameData frames[2];  // PRU 0, PRU 1
    PRUDdrClaim ddrClaim; // the frame buffers' bytes of the DDR region
    std::vector<PixelString*> ports;
    int frameCount = 0;
    int testCycle = -1;
    int testType = 0;
    float testPercent = 0.0f;
    std::unique_ptr<VortanV5Support> receivers;
};
