/*
 * Draws the virtual display's pixels straight into an overlay model. Init finds the named model,
 * or claims one for a frame-buffer device, then lets the base class prepare a buffer and pixel map
 * of the model's size and loads that buffer into the model once. After that, SendData writes just
 * the drawn pixels, leaving the rest of the model's picture as it is.
 */
#include "VirtualDisplay.h"

#include "AutoOverlayModels.h"
#include "JsonFieldReader.h"
#include "OverlayModelOutput.h"
#include "log.h"

VirtualDisplayOutput::VirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount) :
    VirtualDisplayBaseOutput(startChannel, channelCount),
    m_model(nullptr) {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayOutput::VirtualDisplayOutput(%u, %u)\n", startChannel, channelCount);
}

VirtualDisplayOutput::~VirtualDisplayOutput() {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayOutput::~VirtualDisplayOutput()\n");
    Close();
}

int VirtualDisplayOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayOutput::Init()\n");
    JsonFieldReader r(config);
    m_modelName = r.getString("ModelName");
    // When both spellings are present this one wins, even if it is empty.
    if (r.has("modelName")) {
        m_modelName = r.getString("modelName");
    }

    if (m_modelName.empty()) {
        if (!r.has("width") || !r.has("height") || !r.has("device")) {
            LogErr(VB_CHANNELOUT, "Empty Pixel Overlay Model name\n");
            return 0;
        }
        const int width = r.getInt("width", 0, 0);
        const int height = r.getInt("height", 0, 0);
        const std::string device = r.getString("device");
        const std::string shortDevice = DeviceWithoutDevPrefix(device);
        const std::string name = "FB - " + shortDevice;
        // The claim comes last, so a bad size or device never reserves a name. For "/dev/fb0" the
        // model is called "FB - fb0".
        if (!r.ok() || width == 0 || height == 0 || shortDevice.empty() ||
            !m_ownModel.claim(name, device, width, height, 1)) {
            LogErr(VB_CHANNELOUT, "Empty Pixel Overlay Model name\n");
            return 0;
        }
        m_modelName = name;
    }

    m_model = TheAutoOverlayModels().getModel(m_modelName);
    if (!m_model) {
        LogErr(VB_CHANNELOUT, "Invalid Pixel Overlay Model: '%s'\n", m_modelName.c_str());
        return 0;
    }
    ModelEnabler enabled(m_model);

    // The pixels go into the model by position: the display's colour order
    // would only swap the background's colours.
    config["width"] = m_model->getWidth();
    // The model's size replaces any configured one, so that the buffer given to setData matches
    // the model.
    config["height"] = m_model->getHeight();
    config["colorOrder"] = "RGB";
    // The steps run in this order and stop at the first failure; the enabler then puts the model's
    // state back.
    if (!VirtualDisplayBaseOutput::Init(config) || !AllocateScreenBuffer() || !InitializePixelMap()) {
        return 0;
    }
    m_model->setData(m_virtualDisplay.get());
    enabled.keep();
    return 1;
}

// Frees the buffer and clears its size with it. The model's state and picture are left alone.
int VirtualDisplayOutput::Close() {
    LogDebug(VB_CHANNELOUT, "VirtualDisplayOutput::Close()\n");
    m_virtualDisplay.reset();
    m_virtualDisplaySize = 0;
    return ChannelOutput::Close();
}

// With a first channel of 300, a map offset of 303 reads channelData[3].
int VirtualDisplayOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "VirtualDisplayOutput::SendData(%p)\n", channelData);
    // The map's channels count from the start of the channel data (they are
    // the ranges this output reports), not from the output's first channel.
    const unsigned char* channels = channelData - m_firstChannel;
    const int width = m_model->getWidth();
    const int height = m_model->getHeight();
    // The four direct neighbours, without diagonals; the callback adds the step to the pixel's own
    // position.
    static constexpr NeighbourStep kNeighbours[4] = { { 0, 1 }, { 0, -1 }, { -1, 0 }, { 1, 0 } };
    ForEachDrawnPixel(channels, width, height, kNeighbours,
                      [&](const virtualDisplayPixel& p, int dx, int dy, unsigned char r, unsigned char g,
                          unsigned char b) { m_model->setPixelValue(p.sx + dx, p.sy + dy, r, g, b); });
    // Set once, after the whole frame is in the model.
    m_model->setBufferIsDirty(true);
    return static_cast<int>(m_numChannels);
}
