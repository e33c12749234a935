#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BBBPru.h"
#include "ChannelOutput.h"
#include "ColorOrder.h"
#include "PRUCoreClaim.h"
#include "PRUDdrClaim.h"
#include "PanelInterleave.h"
#include "PanelProgram.h"

class LatestFileWriter;
class Matrix;
class PanelMatrix;

// Where the frame buffers lie in the DDR region shared with the PRU: buffer
// k starts stride x k bytes after the data offset, and only buffers that end
// strictly before the region does are used (at most 8).
struct PanelFrameBuffers {
    uint32_t stride = 0;
    int count = 0;
};
PanelFrameBuffers PanelFrameBufferLayout(uint32_t frameBytes, uint32_t dataOffset, uint32_t regionSize);

// A PRU program that drives output-enable from a PWM pin publishes its PWM
// period at byte 12 of its data RAM once it runs. Waits for it for at most
// limit; 0 when it never came.
uint16_t WaitForPanelPWMPeriod(uint8_t* dataRam, std::chrono::milliseconds limit);
// Writes the on-times of the 8 planes for the period and brightness into
// the control block (plane k at byte 26 - 2k) and prints them.
void WritePanelPWMOnTimes(uint8_t* dataRam, uint16_t period, int brightness);

// Chains of RGB LED panels (two rows at a time, six data lines r1 g1 b1 r2
// g2 b2 per output) on up to 8 outputs of a BeagleBone panel cape. Each frame
// is turned into a bit-plane image, four 32-bit words a clock (one per GPIO
// bank), that a PRU program built at start for the exact geometry clocks
// out; the host only prepares images in the DDR region it shares with the
// PRU and tells the program which one to show.
//
// Init and Close run on the main thread; PrepData, SendData and
// OverlayTestData on the channel-output thread.
class BBBMatrix : public ChannelOutput {
public:
    BBBMatrix(unsigned int startChannel, unsigned int channelCount);
    ~BBBMatrix() override;

    std::string GetOutputType() const override { return "BBB Panels"; }
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void OverlayTestData(unsigned char* channelData, int cycleCount, float percentOfCycle, int testType) override;
    bool SupportsTesting() const override { return true; }
    void DumpConfig() override;

    // The prepared image of the last PrepData (frameBytes() bytes).
    const uint32_t* image() const noexcept { return m_image.data(); }
    uint32_t frameBytes() const noexcept { return m_frameBytes; }
    const PanelFrameBuffers& frameBuffers() const noexcept { return m_buffers; }
    int colorDepth() const noexcept { return m_colorDepth; }
    const std::vector<int>& bitOrder() const noexcept { return m_times.bitOrder; }

private:
    bool readLayout(const Json::Value& config);
    bool readOptions(const Json::Value& config);
    bool buildMaps();
    bool buildProgram(const Json::Value& config);
    bool startPRUs();
    void stopPRUs();
    // Hands the pins the program was built for back as inputs in their
    // default function.
    void releasePins();
    // A start that failed part way leaves neither cores nor pins behind.
    void abandonStart();
    bool placeFrameBuffers();
    void addAutoOverlayModel(const std::string& description);
    void printStats();
    void warn(const std::string& text) const;

    std::unique_ptr<BBBPru> m_pru;
    std::unique_ptr<BBBPru> m_copyPru;
    PRUCoreClaim m_mainClaim; // held from the build until the cores are stopped
    PRUCoreClaim m_copyClaim;
    PRUDdrClaim m_ddrClaim; // from the first frame buffer to the end of the DDR region
    uint8_t* m_control = nullptr;
    std::unique_ptr<Matrix> m_matrix;
    std::unique_ptr<PanelMatrix> m_panels;
    bool m_singlePRU = false;
    int m_pruNumber = 0;
    uint32_t m_dataOffset = 0;
    int m_panelWidth = 32;
    int m_panelHeight = 16;
    int m_panelAddressing = 0;
    int m_outputs = 0;
    int m_longestChain = 0;
    int m_invertedData = 0;
    int m_brightness = 10;
    int m_colorDepth = 8;
    PanelInterleave m_interleave;
    bool m_statistics = false;
    // The statistics file is written off the channel-output thread, from
    // text formatted into a buffer kept between frames.
    std::unique_ptr<LatestFileWriter> m_statsWriter;
    std::string m_statsText;
    int m_panelScan = 8;
    ZUVColorOrder m_colorOrder = ZUVColorOrder::kColorOrderRGB;
    std::vector<uint32_t> m_image;
    uint32_t m_frameBytes = 0;
    int m_rows = 0;
    int m_width = 0;
    int m_height = 0;
    int m_rowSize = 0;
    bool m_outputByRow = false;
    bool m_outputBlankRow = false;
    int m_timing = 0;
    std::unique_ptr<InterleaveHandler> m_handler;
    PanelBrightness m_times;
    std::array<uint16_t, 256> m_gamma{};
    PanelPinConfiguration m_pins;
    std::array<bool, PANEL_MAX_OUTPUTS> m_usedOutputs{};
    float m_gammaValue = 2.2f;
    std::string m_description;

    // Precomputed handler maps: the address row of each upper-half row and
    // the clock of each (row, column), so a frame needs no virtual calls.
    std::vector<int> m_rowMap;
    std::vector<int> m_colMap;
    // Words of one address row across the whole chain.
    uint32_t m_rowWords = 0;

    PanelFrameBuffers m_buffers;
    std::array<uint8_t*, 8> m_bufferAt{};
    int m_currentBuffer = -1;
    int m_frameCount = 0;
};
