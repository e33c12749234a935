#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ThreadedChannelOutput.h"
#include "X11Canvas.h"

class Matrix;
class PanelMatrix;

// Shows an LED-panel wall in a window of the X11 display: the panels laid
// out on outputs and chains as the panel outputs of a board lay them out,
// each panel pixel seen as the mounted panel shows it (orientation, colour
// order and inverted data applied through the panel's pixel map), after the
// sub-matrices and the gamma table. The frame is copied on the
// channel-output thread and drawn on the output's own send thread.
class X11PanelMatrixOutput : public ThreadedChannelOutput {
public:
    X11PanelMatrixOutput(unsigned int startChannel, unsigned int channelCount);
    ~X11PanelMatrixOutput() override;

    // Main thread: builds the layout (bad panels and sub-matrices are
    // skipped with a warning) and opens the window; 0 when no panel is left,
    // the wall does not fit the channels or the window cannot be opened.
    // The output's channel count becomes the wall's width × height × 3.
    int Init(Json::Value config) override;
    // Main thread: stops the send thread, then closes the window.
    int Close() override;

    // Channel-output thread: pastes the sub-matrices, whose sources lie
    // anywhere in the channel data, into the output's own copy of its
    // channels, which the following SendData hands on.
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;

    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    // Send thread: draws the panels and shows them.
    int RawSendData(unsigned char* channelData) override;

private:
    // One panel pixel on screen: its channel pixel position and the
    // offsets, from the output's first channel, of the channels its red,
    // green and blue LEDs show.
    struct Block {
        int x;
        int y;
        unsigned int red;
        unsigned int green;
        unsigned int blue;
    };

    bool ReadPanels(const Json::Value& panels);
    void ReadSubMatrices(const Json::Value& subMatrices);
    void BuildGammaTable(float gamma);
    void BuildBlocks();

    std::string m_colorOrder = "RGB";
    int m_panelWidth = 32;
    int m_panelHeight = 16;
    int m_panels = 0;
    int m_width = 0;
    int m_height = 0;
    int m_outputs = 0;
    int m_panelsPerOutput = 0;
    int m_invertedData = 0;
    std::unique_ptr<Matrix> m_matrix;
    std::unique_ptr<PanelMatrix> m_panelMatrix;
    unsigned char m_gammaCurve[256] = {};
    int m_scale = 10;
    std::string m_title = "X11PanelMatrix";
    std::vector<Block> m_blocks;
    // The output's channels with the sub-matrices pasted, made by PrepData
    // for the SendData that follows on the same thread.
    std::vector<unsigned char> m_composed;
    bool m_composedReady = false;
    X11Canvas m_canvas;
};
