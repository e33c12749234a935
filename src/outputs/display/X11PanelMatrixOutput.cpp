/*
 * Previews a wall of LED panels by working out once, in Init, which three channels light each
 * panel pixel, and then only looking them up per frame. Init builds the panel layout, derives the
 * channel count from it, and prepares the sub-matrices, gamma table and block list before it opens
 * the window. For a frame, PrepData may compose a copy with the sub-matrices pasted, SendData
 * passes on that copy or the plain data, and RawSendData paints the blocks from it. The block list
 * and gamma table are written by Init and only read while drawing.
 */
#include "X11PanelMatrixOutput.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ChannelLimits.h"
#include "ChannelOutputPluginOf.h"
#include "ColorOrder.h"
#include "JsonFieldReader.h"
#include "Matrix.h"
#include "PanelMatrix.h"
#include "Warnings.h"
#include "log.h"

namespace {

constexpr float kDefaultGamma = 2.2f;

// "gamma" is written as text or as a number; anything unusable is the default.
float ReadGamma(const Json::Value& config) {
    if (!config.isObject() || !config.isMember("gamma")) {
        return kDefaultGamma;
    }
    const Json::Value& value = config["gamma"];
    // A number is turned into text so that both forms take the same path through strtof. Other
    // types give empty text, which parses as 0 and so falls below the accepted range.
    const std::string text = value.isString() ? value.asString() : (value.isNumeric() ? JsonValueText(value) : "");
    const float gamma = strtof(text.c_str(), nullptr);
    // strtof stops at the first character it cannot use, so "2.2x" counts as 2.2, while "abc"
    // gives 0 and ends up as the default.
    return (std::isfinite(gamma) && gamma >= 0.01f && gamma <= 50.0f) ? gamma : kDefaultGamma;
}

} // namespace

X11PanelMatrixOutput::X11PanelMatrixOutput(unsigned int startChannel, unsigned int channelCount) :
    ThreadedChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "X11PanelMatrixOutput::X11PanelMatrixOutput(%u, %u)\n", startChannel, channelCount);
    X11Canvas::InitThreads();
    m_doubleBuffered = 1;
}

X11PanelMatrixOutput::~X11PanelMatrixOutput() {
    // The send thread draws into the canvas, which goes before the base
    // class would stop the thread.
    StopOutputThread();
}

int X11PanelMatrixOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "X11PanelMatrixOutput::Init(JSON)\n");
    JsonFieldReader reader(config);
    const int panelWidth = reader.getInt("panelWidth", 0, 0, 4096);
    const int panelHeight = reader.getInt("panelHeight", 0, 0, 4096);
    m_invertedData = reader.getInt("invertedData", 0);
    if (reader.has("colorOrder")) {
        m_colorOrder = reader.getString("colorOrder");
    }
    const int scale = reader.getInt("scale", 0, 0, X11Canvas::kMaxScaledSide);
    if (reader.has("title")) {
        m_title = reader.getString("title", m_title);
    }
    // One check covers all the reads above, which do not stop at a bad field.
    if (!reader.ok()) {
        LogErr(VB_CHANNELOUT, "Invalid X11PanelMatrix configuration: %s\n", reader.error().c_str());
        return 0;
    }
    // 0 stands for "not set" in these three fields, whether written or missing, and is replaced by
    // the default.
    m_panelWidth = panelWidth ? panelWidth : 32;
    m_panelHeight = panelHeight ? panelHeight : 16;
    m_scale = scale ? scale : 10;

    m_panelMatrix = std::make_unique<PanelMatrix>(m_panelWidth, m_panelHeight, m_invertedData);
    if (!ReadPanels(config["panels"])) {
        return 0;
    }
    // The wall's size comes from the panels that were accepted, so it can be read only after
    // ReadPanels.
    m_panels = m_panelMatrix->PanelCount();
    m_width = m_panelMatrix->width;
    m_height = m_panelMatrix->height;
    const long long channels = static_cast<long long>(m_width) * m_height * 3;
    // The sum is made in long long, so a large wall cannot wrap around and pass. A wall that ends
    // exactly at the last channel is accepted.
    if (m_firstChannel + channels > static_cast<long long>(ZUV_MAX_CHANNELS)) {
        LogErr(VB_CHANNELOUT, "X11PanelMatrix of %dx%d at channel %u does not fit in the channels\n", m_width, m_height,
               m_firstChannel + 1);
        return 0;
    }
    // The count given to the constructor is dropped here. This has to come before m_composed is
    // sized and before BuildBlocks, which both rely on the new count.
    m_numChannels = static_cast<unsigned int>(channels);

    m_matrix = std::make_unique<Matrix>(static_cast<int>(m_firstChannel), m_width, m_height);
    ReadSubMatrices(config["subMatrices"]);
    m_composed.assign(m_numChannels, 0);

    BuildGammaTable(ReadGamma(config));
    // Needs the finished panel layout and the final m_numChannels, as it drops pixels whose
    // channels lie beyond that count.
    BuildBlocks();
    if (!m_canvas.Open(m_width, m_height, m_scale, m_title)) {
        return 0;
    }
    return ThreadedChannelOutput::Init(config);
}

// Adds the usable panels to m_panelMatrix one by one; a bad entry costs only that panel. The
// result is false only when there is no list or nothing usable is left in it.
bool X11PanelMatrixOutput::ReadPanels(const Json::Value& panels) {
    if (!panels.isArray() || panels.empty()) {
        LogErr(VB_CHANNELOUT, "X11PanelMatrix has no \"panels\" list\n");
        return false;
    }
    int maxOutput = -1;
    int maxPanel = -1;
    for (Json::ArrayIndex i = 0; i < panels.size(); ++i) {
        JsonFieldReader r(panels[i]);
        const int output = r.getInt("outputNumber");
        const int panel = r.getInt("panelNumber");
        const int x = r.getInt("xOffset");
        const int y = r.getInt("yOffset");
        const std::string orientation = r.getString("orientation");
        std::string colorOrder = r.getString("colorOrder");
        if (!r.ok()) {
            LogWarn(VB_CHANNELOUT, "Skipping X11PanelMatrix panel %u: %s\n", i + 1, r.error().c_str());
            continue;
        }
        // A panel without a colour order of its own takes the one set for the whole wall.
        if (colorOrder.empty()) {
            colorOrder = m_colorOrder;
        }
        // Only the first letter of the orientation counts, and an empty one is taken as 'N'.
        if (!m_panelMatrix->AddPanel(output, panel, orientation.empty() ? 'N' : orientation[0], x, y,
                                     ColorOrderFromString(colorOrder))) {
            LogWarn(VB_CHANNELOUT, "Skipping X11PanelMatrix panel %u\n", i + 1);
            continue;
        }
        maxOutput = std::max(maxOutput, output);
        maxPanel = std::max(maxPanel, panel);
    }
    m_outputs = maxOutput + 1;
    m_panelsPerOutput = maxPanel + 1;
    // Reached with no panels when every entry was skipped; the canvas and the channel count need a
    // size above zero.
    if (m_panelMatrix->PanelCount() == 0 || m_panelMatrix->width <= 0 || m_panelMatrix->height <= 0) {
        LogErr(VB_CHANNELOUT, "X11PanelMatrix has no usable panel\n");
        return false;
    }
    return true;
}

void X11PanelMatrixOutput::ReadSubMatrices(const Json::Value& subMatrices) {
    // Read as every panel output reads them: an unusable entry is never
    // pasted but keeps its switch channel's place.
    m_matrix->AddSubMatrices(subMatrices, [](const Json::Value& entry, const std::string& why) {
        // Each skipped entry goes both to the log and to the warnings, quoted as it was written in
        // the configuration.
        LogWarn(VB_CHANNELOUT, "Skipping X11PanelMatrix sub-matrix %s: %s\n", JsonValueText(entry).c_str(),
                why.c_str());
        WarningHolder::AddWarning("X11PanelMatrix: Sub-matrix " + JsonValueText(entry) + " skipped: " + why);
    });
}

// Fills the table with 255 × (i / 255)^gamma, rounded. 0 and 255 map to themselves; at gamma 2.2,
// 128 becomes 56. Doing this once keeps pow out of the per-frame loop.
void X11PanelMatrixOutput::BuildGammaTable(float gamma) {
    for (int i = 0; i < 256; ++i) {
        const double value = std::round(255.0 * std::pow(i / 255.0, static_cast<double>(gamma)));
        m_gammaCurve[i] = static_cast<unsigned char>(std::clamp(value, 0.0, 255.0));
    }
}

// Flattens the layout into m_blocks, one entry per panel pixel, so that drawing needs no panel
// lookups. The order is by output and then by the panel's place in that output's list; where
// panels overlap, the later block is painted last and shows.
void X11PanelMatrixOutput::BuildBlocks() {
    m_blocks.clear();
    for (int output = 0; output < PanelMatrix::MAX_OUTPUTS; ++output) {
        for (int index : m_panelMatrix->panelsByOutput[output]) {
            const LEDPanel& panel = m_panelMatrix->panels[index];
            const ZUVColorOrder order = panel.colorOrder;
            for (int y = 0; y < panel.height; ++y) {
                for (int x = 0; x < panel.width; ++x) {
                    // Finds which pixel of the panel's map lies at this place as seen on the wall.
                    // Each map pixel owns three consecutive entries of pixelOffsets, from 3 * m to
                    // 3 * m + 2.
                    const size_t m = static_cast<size_t>(panel.pixelIndexAt(x, y));
                    if (3 * m + 2 >= panel.pixelOffsets.size()) {
                        continue;
                    }
                    // The wire bytes of this pixel, read back as the panel's
                    // LEDs take them.
                    const int* wire = &panel.pixelOffsets[3 * m];
                    // The colour order says which of the three entries feeds which LED: with a
                    // redOffset() of 1, red reads pixelOffsets[3 * m + 1].
                    const Block block{ panel.xOffset + x, panel.yOffset + y,
                                       static_cast<unsigned int>(wire[order.redOffset()]),
                                       static_cast<unsigned int>(wire[order.greenOffset()]),
                                       static_cast<unsigned int>(wire[order.blueOffset()]) };
                    // RawSendData indexes the frame with these offsets unchecked, so this test is
                    // what keeps its reads inside the output's channels. A negative offset has
                    // become a huge unsigned number and is dropped as well.
                    if (block.red < m_numChannels && block.green < m_numChannels && block.blue < m_numChannels) {
                        m_blocks.push_back(block);
                    }
                }
            }
        }
    }
}

int X11PanelMatrixOutput::Close() {
    LogDebug(VB_CHANNELOUT, "X11PanelMatrixOutput::Close()\n");
    // Painting must have ended before the image is released.
    StopOutputThread();
    m_canvas.Close();
    return ThreadedChannelOutput::Close();
}

void X11PanelMatrixOutput::PrepData(unsigned char* channelData) {
    // Without sub-matrices no copy is made and SendData uses the data it is given. The size test
    // makes sure the buffer holds the output's whole channel range before it is written.
    if (m_matrix && m_matrix->HasSubMatrices() && m_composed.size() == m_numChannels) {
        m_matrix->ComposeInto(channelData, m_composed.data());
        m_composedReady = true;
    }
}

int X11PanelMatrixOutput::SendData(unsigned char* channelData) {
    if (m_composedReady) {
        // The copy serves one frame only. Were the flag left set, a SendData without a new
        // PrepData would repeat the old picture.
        m_composedReady = false;
        return ThreadedChannelOutput::SendData(m_composed.data());
    }
    return ThreadedChannelOutput::SendData(channelData);
}

void X11PanelMatrixOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void X11PanelMatrixOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "X11PanelMatrixOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Panels        : %d\n", m_panels);
    LogDebug(VB_CHANNELOUT, "    Width         : %d\n", m_width);
    LogDebug(VB_CHANNELOUT, "    Height        : %d\n", m_height);
    LogDebug(VB_CHANNELOUT, "    Scale         : %d\n", m_scale);
    LogDebug(VB_CHANNELOUT, "    Scaled Width  : %d\n", m_width * m_scale);
    LogDebug(VB_CHANNELOUT, "    Scaled Height : %d\n", m_height * m_scale);
}

int X11PanelMatrixOutput::RawSendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "X11PanelMatrixOutput::RawSendData(%p)\n", channelData);
    // Gamma is applied last, to the values already composed. Canvas positions that no panel covers
    // are not painted here.
    for (const Block& b : m_blocks) {
        m_canvas.FillBlock(b.x, b.y, m_gammaCurve[channelData[b.red]], m_gammaCurve[channelData[b.green]],
                           m_gammaCurve[channelData[b.blue]]);
    }
    m_canvas.Present();
    return m_numChannels;
}

ZUV_CHANNEL_OUTPUT_PLUGIN(X11PanelMatrixPlugin, "X11PanelMatrix", X11PanelMatrixOutput)
