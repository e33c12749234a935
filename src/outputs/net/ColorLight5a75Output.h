#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include "ChannelOutput.h"
#include "ColorOrder.h"
#include "Matrix.h"
#include "PanelMatrix.h"
#include "SystemHandles.h"

// LED panels behind a receiver card fed with raw Ethernet frames on an
// interface of its own. The card has several outputs, each a chain of
// panels; every frame the output builds one picture of the whole card (one
// row per physical panel row, the chains side by side), gamma-corrects it
// and hands the display frame, the brightness frame and the picture rows to
// the kernel with one sendmmsg.
//
// Init runs on the main thread; PrepData, SendData and OverlayTestData on
// the channel-output thread.
class ColorLight5a75Output : public ChannelOutput {
public:
    ColorLight5a75Output(unsigned int startChannel, unsigned int channelCount);
    virtual ~ColorLight5a75Output();

    // False (with a user warning) when the panel layout is unusable or the
    // packet socket cannot be opened on the interface.
    virtual int Init(Json::Value config) override;
    virtual int Close() override;

    // Lays the sub-matrices over the channels and draws the card picture.
    virtual void PrepData(unsigned char* channelData) override;
    // Sends the frames; a frame the kernel has not taken within 22 ms is cut.
    virtual int SendData(unsigned char* channelData) override;

    virtual void OverlayTestData(unsigned char* channelData, int cycleCount, float percentOfCycle,
                                 int testType) override;
    virtual bool SupportsTesting() const override { return true; }
    virtual std::string GetOutputType() const override { return "ColorLight Panels"; }

    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;

    // The card picture, rows × rowSize bytes (read by tests and benchmarks).
    const std::vector<unsigned char>& picture() const noexcept { return m_frameBuffer; }
    const std::array<unsigned char, 256>& gamma() const noexcept { return m_gammaTable; }
    int slowFrameCount() const noexcept { return m_slowFrames; }

    // Most row pixels one row frame carries.
    static constexpr int MAX_PIXELS_PER_FRAME = 497;

private:
    bool readLayout(const Json::Value& config);
    void buildGammaTable(const std::string& gammaText);
    bool openSocket();
    void buildFrames();
    void addAutoOverlayModel(const std::string& description);

    int m_panelWidth = 32;
    int m_panelHeight = 16;
    int m_invertedData = 0;
    ZUVColorOrder m_colorOrder = ZUVColorOrder::kColorOrderRGB;
    bool m_flipPanels = false;
    std::unique_ptr<PanelMatrix> m_panels;
    std::unique_ptr<Matrix> m_matrix;
    int m_outputs = 0;
    int m_longestChain = 0;
    int m_width = 0;
    int m_height = 0;
    int m_rows = 0;
    int m_rowSize = 0;
    std::vector<unsigned char> m_frameBuffer;
    std::array<unsigned char, 256> m_gammaTable{};
    std::string m_interfaceName = "eth1";
    FileDescriptor m_sock;

    // Built once by Init: the headers of every frame, two vectors a frame
    // (header, payload) and one message a frame, in send order.
    std::vector<unsigned char> m_headers;
    std::vector<iovec> m_vectors;
    std::vector<mmsghdr> m_messages;

    int m_slowFrames = 0;
    // The link refuses frames outright (it is down, the interface gone):
    // said once, and once more when frames go out again, not every frame.
    bool m_linkDown = false;
};
