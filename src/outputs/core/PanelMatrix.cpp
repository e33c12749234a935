/*
 * Arranges LED panels in one matrix and works out which channel feeds each byte sent to a panel.
 * ConfigurePanels splits the layout text, AddPanel checks each panel and grows the matrix to hold
 * it, and CalculateMaps fills every stored panel's pixelOffsets. The drawing methods write through
 * those same offsets, so their rows and columns are the panel's own, however it is turned or
 * placed. The offsets depend on the matrix size and must be computed again when it changes.
 */
#include "PanelMatrix.h"

#include <algorithm>
#include <cstdint>

#include "ChannelLimits.h"
#include "LenientInt.h"
#include "log.h"

namespace {

// Source channel of each wire byte, from the pixel's R, G, B channels.
constexpr int kWireSources[6][3] = {
    { 0, 1, 2 }, // RGB
    { 0, 2, 1 }, // RBG
    { 1, 0, 2 }, // GRB
    { 1, 2, 0 }, // GBR
    { 2, 0, 1 }, // BRG
    { 2, 1, 0 }, // BGR
};

// Empty pieces are kept: "0:1::64:0" gives five fields with the third empty, and an empty text
// gives one empty piece, which is why ConfigurePanels tests for an empty layout first.
std::vector<std::string> splitEvery(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

// A whole base-10 number of the panel text, or false.
bool parseNumber(const std::string& field, int& value) {
    const IntReading reading = ReadLenientInt(field);
    value = reading.value;
    return reading.isNumber();
}

// Digits 0 and 2 to 9, three columns by five rows; '1' is one column wide.
constexpr const char* kDigits[10][5] = {
    { "WWW", "W.W", "W.W", "W.W", "WWW" }, { "W", "W", "W", "W", "W" },           { "WWW", "..W", "WWW", "W..", "WWW" },
    { "WWW", "..W", "WWW", "..W", "WWW" }, { "W.W", "W.W", "WWW", "..W", "..W" }, { "WWW", "W..", "WWW", "..W", "WWW" },
    { "WWW", "W..", "WWW", "W.W", "WWW" }, { "WWW", "..W", "..W", "..W", "..W" }, { "WWW", "W.W", "WWW", "W.W", "WWW" },
    { "WWW", "W.W", "WWW", "..W", "WWW" },
};

} // namespace

PanelMatrix::PanelMatrix(int panelWidth, int panelHeight, int invertedData) :
    panels(MAX_PANELS),
    panelWidth(std::max(panelWidth, 0)),
    panelHeight(std::max(panelHeight, 0)),
    invertedData(invertedData) {
    // These names are the constructor's parameters, not the members, so the values seen and logged
    // are the ones before they were raised to 0.
    if (panelWidth < 0 || panelHeight < 0) {
        LogErr(VB_CHANNELOUT, "Invalid panel size %dx%d\n", panelWidth, panelHeight);
    }
}

PanelMatrix::~PanelMatrix() = default;

bool PanelMatrix::AddPanel(int output, int chain, char orientation, int xOffset, int yOffset,
                           ZUVColorOrder colorOrder) {
    int footprintWidth = panelWidth;
    int footprintHeight = panelHeight;
    switch (orientation) {
    case 'N':
    case 'U':
        break;
    case 'R':
    case 'L':
        // A panel on its side swaps its sides in the matrix: one of 64x32 covers 32 columns and 64
        // rows.
        std::swap(footprintWidth, footprintHeight);
        break;
    default:
        LogErr(VB_CHANNELOUT, "Invalid orientation '%c'\n", orientation);
        return false;
    }
    if (output < 0 || output >= MAX_OUTPUTS) {
        LogErr(VB_CHANNELOUT, "Invalid panel output %d, outputs are 0 to %d\n", output, MAX_OUTPUTS - 1);
        return false;
    }
    // The matrix only ever grows: at width 64, a 64 wide panel at offset 64 makes it 128, and one
    // at offset 0 leaves it alone. The sums are made in 64 bits so that a large offset does not
    // wrap.
    const int64_t newWidth = std::max<int64_t>(width, static_cast<int64_t>(xOffset) + footprintWidth);
    const int64_t newHeight = std::max<int64_t>(height, static_cast<int64_t>(yOffset) + footprintHeight);
    if (xOffset < 0 || yOffset < 0 || newWidth * newHeight * 3 > static_cast<int64_t>(ZUV_MAX_CHANNELS)) {
        LogErr(VB_CHANNELOUT, "Invalid panel position %dx%d, the matrix must fit in the channels\n", xOffset, yOffset);
        return false;
    }
    // Nothing is changed before this point, so a refused panel leaves the matrix as it was.
    width = static_cast<int>(newWidth);
    height = static_cast<int>(newHeight);
    pixelCount = width * height;
    maxOutput = std::max(maxOutput, output);

    // A panel over either limit is left out of the list with a warning, but the matrix has already
    // grown for it and the call still returns true.
    if (storedPanelCount < MAX_PANELS && panelsByOutput[output].size() < static_cast<size_t>(MAX_PANELS_PER_OUTPUT)) {
        LEDPanel& panel = panels[storedPanelCount];
        panel.output = output;
        panel.chain = chain;
        panel.width = footprintWidth;
        panel.height = footprintHeight;
        panel.orientation = orientation;
        panel.xOffset = xOffset;
        panel.yOffset = yOffset;
        panel.colorOrder = colorOrder;
        panelsByOutput[output].push_back(storedPanelCount);
        LogDebug(VB_CHANNELOUT,
                 "Added Panel %d of size %dx%d at %dx%d facing '%c'.  Color Order: %s (%d).  Matrix size now: "
                 "%dx%d. Panel Count: %d, Output: %d, Chain: %d\n",
                 storedPanelCount, footprintWidth, footprintHeight, xOffset, yOffset, orientation,
                 ColorOrderToString(colorOrder).c_str(), static_cast<int>(colorOrder), width, height, storedPanelCount,
                 output, chain);
        ++storedPanelCount;
    } else {
        LogWarn(VB_CHANNELOUT, "Panel on output %d, chain %d not added: at most %d panels, %d on one output\n", output,
                chain, MAX_PANELS, MAX_PANELS_PER_OUTPUT);
    }
    // Growing the matrix moves the pixels of earlier panels as well: the first pixel of row 1 is
    // number 64 in a matrix 64 wide and number 128 once it is 128 wide.
    CalculateMaps();
    return true;
}

// The fields are output, chain, orientation, x and y: "1:0:R:64:0" is a panel on output 1, chain
// 0, turned 'R', at column 64 of row 0. An empty orientation counts as 'N'.
bool PanelMatrix::AddPanel(const std::string& config) {
    const std::vector<std::string> fields = splitEvery(config, ':');
    int output = 0;
    int chain = 0;
    int x = 0;
    int y = 0;
    if (fields.size() != 5 || fields[2].size() > 1 || !parseNumber(fields[0], output) ||
        !parseNumber(fields[1], chain) || !parseNumber(fields[3], x) || !parseNumber(fields[4], y)) {
        LogErr(VB_CHANNELOUT, "Invalid Panel Config: '%s'\n", config.c_str());
        return false;
    }
    const char orientation = fields[2].empty() ? 'N' : fields[2][0];
    return AddPanel(output, chain, orientation, x, y, ZUVColorOrder::kColorOrderRGB);
}

bool PanelMatrix::ConfigurePanels(const std::string& layout) {
    LogDebug(VB_CHANNELOUT, "Parsing Config: '%s'\n", layout.c_str());
    bool ok = true;
    if (!layout.empty()) {
        for (const std::string& panel : splitEvery(layout, '|')) {
            // AddPanel stands first so that it still runs after an earlier failure: the good
            // panels of a partly bad layout are added all the same.
            ok = AddPanel(panel) && ok;
        }
    }
    if (ok) {
        CalculateMaps();
    }
    return ok;
}

bool PanelMatrix::CalculateMaps() {
    LogDebug(VB_CHANNELOUT, "PanelMatrix::CalculateMaps(), %d panels\n", storedPanelCount);
    for (int p = 0; p < storedPanelCount; ++p) {
        LEDPanel& panel = panels[p];
        const int wp = panel.width;
        const int hp = panel.height;
        const int order = static_cast<int>(panel.colorOrder);
        // An order outside the table falls back to RGB.
        const int* sources = kWireSources[(order >= 0 && order < 6) ? order : 0];
        panel.pixelOffsets.resize(static_cast<size_t>(wp) * hp * 3);
        for (int k = 0; k < hp; ++k) {
            const int o = panel.yOffset + k;
            // With inverted data the rows count from the bottom: in a matrix 32 high, row 0
            // becomes row 31.
            const int row = invertedData ? height - o - 1 : o;
            for (int c = 0; c < wp; ++c) {
                // v is the pixel's place in the matrix, m its place in the panel. For an 'N' panel
                // 64 wide at column 64 of a matrix 128 wide, c 0 and k 1 give v = 64 + 128 = 192
                // and m = 64; with sources 1, 0, 2 the entries 192 to 194 become channels 577, 576
                // and 578.
                const int v = (panel.xOffset + c) + row * width;
                const int m = panel.pixelIndexAt(c, k);
                for (int j = 0; j < 3; ++j) {
                    panel.pixelOffsets[3 * m + j] = 3 * v + sources[j];
                }
            }
        }
    }
    return true;
}

// Turns a place in the area the panel covers into the panel's own pixel number. width and height
// are already swapped for 'R' and 'L', so height is then the length of a panel row. For a 64x32
// panel the top left corner gives 2047 for 'U', 31 * 64 = 1984 for 'R', 63 for 'L' and 0 for 'N'.
int LEDPanel::pixelIndexAt(int x, int y) const noexcept {
    switch (orientation) {
    case 'U':
        return width * height - 1 - (y * width + x);
    case 'R':
        return (width - 1 - x) * height + y;
    case 'L':
        return x * height + (height - 1 - y);
    default:
        return y * width + x;
    }
}

// ---- test pattern and digits ----

void LEDPanel::setPixel(unsigned char* channelData, int row, int column, unsigned char first, unsigned char second,
                        unsigned char third) {
    // Pixels off the panel are dropped. The three values go out in wire order, since the offsets
    // already hold the colour order.
    if (row < 0 || row >= rows() || column < 0 || column >= columns()) {
        return;
    }
    const size_t m = static_cast<size_t>(row) * columns() + column;
    // Also catches a panel whose map has not been computed yet, when pixelOffsets is empty.
    if (3 * m + 2 >= pixelOffsets.size()) {
        return;
    }
    channelData[pixelOffsets[3 * m]] = first;
    channelData[pixelOffsets[3 * m + 1]] = second;
    channelData[pixelOffsets[3 * m + 2]] = third;
}

// Sets the bytes whose bits are in the mask (1 first, 2 second, 4 third).
void LEDPanel::lightPixel(unsigned char* channelData, int row, int column, int bytes, unsigned char value) {
    if (row < 0 || row >= rows() || column < 0 || column >= columns()) {
        return;
    }
    const size_t m = static_cast<size_t>(row) * columns() + column;
    if (3 * m + 2 >= pixelOffsets.size()) {
        return;
    }
    // Bytes outside the mask keep their value, so shapes can be laid over what is already drawn.
    for (int j = 0; j < 3; ++j) {
        if (bytes & (1 << j)) {
            channelData[pixelOffsets[3 * m + j]] = value;
        }
    }
}

void LEDPanel::drawTestPattern(unsigned char* channelData, int cycle, int) {
    const int rowCount = rows();
    const int n = columns();
    if (rowCount < 2 || n < 1) {
        return;
    }
    const int e = rowCount / 2;
    const int lastRow = 2 * e - 1; // an odd last row is left alone
    // Adding 3 keeps the phase within 0 to 2 for a negative cycle: -1 gives 2.
    const int phase = ((cycle % 3) + 3) % 3;
    const unsigned char a = phase == 0 ? 255 : 0;
    const unsigned char b = phase == 1 ? 255 : 0;
    const unsigned char g = phase == 2 ? 255 : 0;

    // One of a, b and g is 255 at a time. In phase 0 it is a, which lights the third byte of the
    // top and bottom rows, the first of the right column and the second of the left one; each
    // phase moves them on to another byte. The rows are tested first, so the corners belong to
    // them.
    for (int r = 0; r <= lastRow; ++r) {
        for (int c = 0; c < n; ++c) {
            if (r == 0 || r == lastRow) {
                setPixel(channelData, r, c, g, b, a);
            } else if (c == n - 1) {
                setPixel(channelData, r, c, a, g, b);
            } else if (c == 0) {
                setPixel(channelData, r, c, b, a, g);
            } else {
                setPixel(channelData, r, c, 0, 0, 0);
            }
        }
    }
    // Two strokes, two pixels wide, two columns further on each row. With 32 rows the first runs
    // from columns 0 and 1 on row 0 to 30 and 31 on row 15, and the second comes back to columns 0
    // and 1 on row 31. On a narrower panel lightPixel drops what falls outside.
    for (int i = 0; i < e; ++i) {
        lightPixel(channelData, i, 2 * i, 0b011, 255);
        lightPixel(channelData, i, 2 * i + 1, 0b011, 255);
        lightPixel(channelData, e + i, 2 * e - 2 - 2 * i, 0b110, 255);
        lightPixel(channelData, e + i, 2 * e - 1 - 2 * i, 0b110, 255);
    }
    // A 4x4 block with all three bytes lit in the middle: rows 14 to 17 and columns 30 to 33 on a
    // 64x32 panel. The limits keep it on the drawn part of a very small one.
    for (int r = std::max(e - 2, 0); r <= std::min(e + 1, lastRow); ++r) {
        for (int c = std::max(n / 2 - 2, 0); c <= std::min(n / 2 + 1, n - 1); ++c) {
            lightPixel(channelData, r, c, 0b111, 255);
        }
    }
}

// digit must be 0 to 9, as it indexes the table unchecked; drawNumber sees to that. The dots of a
// digit leave the pixels below them as they are.
void LEDPanel::drawDigit(int digit, int x, int y, unsigned char* channelData) {
    for (int r = 0; r < 5; ++r) {
        const char* line = kDigits[digit][r];
        for (int c = 0; line[c]; ++c) {
            if (line[c] == 'W') {
                lightPixel(channelData, y + r, x + c, 0b111, 255);
            }
        }
    }
}

void LEDPanel::drawNumber(int number, int x, int y, unsigned char* channelData) {
    if (number < 0 || number >= 30) {
        LogWarn(VB_CHANNELOUT, "Panel numbers are 0 to 29, not drawing %d\n", number);
        return;
    }
    // The tens digit goes first and x moves past it and one blank column: 27 draws 2 at x and 7 at
    // x + 4, while 13 draws the narrow 1 at x and 3 at x + 2. After 20 is taken off, the number is
    // below 10, so the next test does not apply.
    if (number >= 20) {
        drawDigit(2, x, y, channelData);
        number -= 20;
        x += 4;
    }
    if (number >= 10) {
        drawDigit(1, x, y, channelData);
        number -= 10;
        x += 2;
    }
    drawDigit(number, x, y, channelData);
}
