#pragma once

#include <array>
#include <string>
#include <vector>

#include "ColorOrder.h"

// One LED panel of a panel matrix: where it sits, which way it faces, and
// for every pixel in the panel's own order the matrix channels (offsets from
// the matrix start) that feed its three wire bytes.
class LEDPanel {
public:
    // Draws the mounting test pattern (colour edges, a ">" pointing at a
    // white centre block) in the colour picked by cycle. channelData points
    // at the matrix's first channel.
    void drawTestPattern(unsigned char* channelData, int cycle, int unused);
    // Draws a number from 0 to 29 with its top left at (x, y) of the panel's
    // own pixel order; lit pixels are white, others are left alone.
    void drawNumber(int number, int x, int y, unsigned char* channelData);
    // Index in the panel's own pixel order (of pixelOffsets / 3) of the pixel
    // at (x, y) of the footprint, x < width and y < height.
    int pixelIndexAt(int x, int y) const noexcept;

    int output = 0;
    int chain = 0;
    int width = 0; // footprint in the matrix, after rotation
    int height = 0;
    char orientation = 'N';
    int xOffset = 0; // top-left pixel of the footprint in the matrix
    int yOffset = 0;
    ZUVColorOrder colorOrder = ZUVColorOrder::kColorOrderRGB;
    std::vector<int> pixelOffsets; // 3 a pixel, in the panel's own order

private:
    // Size of the unrotated panel: rows of columns pixels.
    int columns() const noexcept { return (orientation == 'R' || orientation == 'L') ? height : width; }
    int rows() const noexcept { return (orientation == 'R' || orientation == 'L') ? width : height; }
    void setPixel(unsigned char* channelData, int row, int column, unsigned char first, unsigned char second,
                  unsigned char third);
    void lightPixel(unsigned char* channelData, int row, int column, int bytes, unsigned char value);
    void drawDigit(int digit, int x, int y, unsigned char* channelData);
};

// Panels of one size placed on outputs and chains to form one RGB matrix,
// with the pixel map of every panel. Built by its output's Init, then read.
class PanelMatrix {
public:
    static constexpr int MAX_OUTPUTS = 24;
    static constexpr int MAX_PANELS_PER_OUTPUT = 24;
    static constexpr int MAX_PANELS = 576;

    PanelMatrix(int panelWidth, int panelHeight, int invertedData = 0);
    ~PanelMatrix();
    PanelMatrix(const PanelMatrix&) = delete;
    PanelMatrix& operator=(const PanelMatrix&) = delete;

    bool AddPanel(int output, int chain, char orientation, int xOffset, int yOffset,
                  ZUVColorOrder colorOrder = ZUVColorOrder::kColorOrderRGB);
    // One panel as "output:chain:orientation:x:y".
    bool AddPanel(const std::string& config);
    // A whole layout: panels separated by "|".
    bool ConfigurePanels(const std::string& layout);
    bool CalculateMaps();

    int PanelCount() const noexcept { return storedPanelCount; }

    std::array<std::vector<int>, MAX_OUTPUTS> panelsByOutput;
    std::vector<LEDPanel> panels; // MAX_PANELS slots, the first storedPanelCount used
    int width = 0;
    int height = 0;
    int maxOutput = 0;
    int pixelCount = 0;
    int storedPanelCount = 0;
    int panelWidth;
    int panelHeight;
    int invertedData;
};
