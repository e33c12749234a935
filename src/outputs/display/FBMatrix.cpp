/*
 * Turns a block of channels into a picture held in m_buffer and passes it to a pixel overlay
 * model. Init has to succeed first: it settles the model, takes the picture's size from it and
 * sizes the buffer, and the frame methods rely on all three. For each frame PrepData fills the
 * buffer and SendData then hands it over, so they must run in that order.
 */
#include "FBMatrix.h"

#include <cstring>

#include "AutoOverlayModels.h"
#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "OverlayModelOutput.h"
#include "Warnings.h"
#include "log.h"

namespace {

// The shared failure exit for a configuration without a model name; Init passes the 0 on to its
// caller as failure.
int refuse() {
    LogErr(VB_CHANNELOUT, "Empty Pixel Overlay Model name\n");
    WarningHolder::AddWarning("VirtualMatrix: Empty Pixel Overlay Model name");
    return 0;
}

} // namespace

FBMatrixOutput::FBMatrixOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount),
    m_model(nullptr),
    m_width(0),
    m_height(0),
    m_invert(0) {
}

FBMatrixOutput::~FBMatrixOutput() {
    LogDebug(VB_CHANNELOUT, "FBMatrixOutput::~FBMatrixOutput()\n");
}

int FBMatrixOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "FBMatrixOutput::Init()\n");
    JsonFieldReader r(config);
    if (r.has("modelName")) {
        m_modelName = r.getString("modelName");
    }

    AutoOverlayModels& models = TheAutoOverlayModels();
    if (m_modelName.empty()) {
        if (!r.has("width") || !r.has("height") || !r.has("scaling") || !r.has("device")) {
            return refuse();
        }
        const int width = r.getInt("width", 0, 0);
        const int height = r.getInt("height", 0, 0);
        const std::string device = DeviceWithoutDevPrefix(r.getString("device"));
        // Anything but a number other than 0 is one screen pixel per pixel.
        int scaling = 1;
        if (config["scaling"].isNumeric()) {
            // A reader of its own keeps a scaling that cannot be read from failing r.ok() below;
            // the value falls back to 1 instead.
            JsonFieldReader s(config);
            const int value = s.getInt("scaling", 1);
            scaling = s.ok() && value != 0 ? value : 1;
        }
        const std::string name = "FB - " + device;
        // The claim stands last in the condition, so nothing is claimed for a zero size, an empty
        // device or a value that could not be read.
        if (!r.ok() || width == 0 || height == 0 || device.empty() ||
            !m_ownModel.claim(name, device, width, height, scaling)) {
            return refuse();
        }
        m_modelName = name;
    }

    m_model = models.getModel(m_modelName);
    if (!m_model) {
        LogErr(VB_CHANNELOUT, "Invalid Pixel Overlay Model: '%s'\n", m_modelName.c_str());
        WarningHolder::AddWarning("VirtualMatrix: Invalid Pixel Overlay Model: " + m_modelName);
        return 0;
    }

    m_width = m_model->getWidth();
    m_height = m_model->getHeight();
    // 3LL makes the sum 64 bits wide, so a large model cannot wrap round and pass the limit. A 100
    // x 50 model needs 15000 channels; from first channel 0 the message would call them 1 to
    // 15000.
    const long long channels = 3LL * m_width * m_height;
    if (m_firstChannel + channels > ZUV_MAX_CHANNELS) {
        LogErr(VB_CHANNELOUT, "Pixel Overlay Model '%s' of %dx%d needs channels %u to %lld, past the channel data\n",
               m_modelName.c_str(), m_width, m_height, m_firstChannel + 1, m_firstChannel + channels);
        WarningHolder::AddWarning("VirtualMatrix: Pixel Overlay Model " + m_modelName +
                                  " needs channels past the end of the channel data. Output skipped.");
        return 0;
    }
    m_numChannels = static_cast<unsigned int>(channels);
    m_invert = r.getInt("invert");
    // With a configured model name this is the first look at the reader's errors, so a failure
    // from an earlier read also ends the set-up here.
    if (!r.ok()) {
        LogErr(VB_CHANNELOUT, "Invalid FBMatrix configuration: %s\n", r.error().c_str());
        WarningHolder::AddWarning("VirtualMatrix: invalid configuration: " + r.error());
        return 0;
    }
    m_buffer.assign(m_numChannels, 0);

    if (models.autoCreateEnabled()) {
        const std::string description = r.getString("description");
        addChannelModel(description.empty() ? "VirtualMatrix" : description);
    }
    return ChannelOutput::Init(config);
}

void FBMatrixOutput::addChannelModel(const std::string& baseName) {
    AutoOverlayModels& models = TheAutoOverlayModels();
    // Tries "VirtualMatrix", "VirtualMatrix-1", "VirtualMatrix-2" and so on, until a name is free
    // or its holder turns out to be this block's own model.
    for (int n = 0;; ++n) {
        const std::string name = n ? baseName + "-" + std::to_string(n) : baseName;
        OverlayModel* existing = models.getModel(name);
        if (!existing) {
            models.addAutoOverlayModel(name, m_firstChannel, m_numChannels, 3, "H", "TL", m_height, 1);
            return;
        }
        Json::Value had;
        existing->toJson(had);
        // Origin, type, first channel and channel count must all agree. Otherwise the model found
        // keeps its name and the search goes on, so a second set-up reuses its model but does not
        // take over another one.
        if (had.isObject() && had["autoCreated"] == true && existing->getType() == "Channel" &&
            existing->getStartChannel() == static_cast<int>(m_firstChannel) &&
            existing->getChannelCount() == static_cast<int>(m_numChannels)) {
            return;
        }
    }
}

int FBMatrixOutput::Close() {
    LogDebug(VB_CHANNELOUT, "FBMatrixOutput::Close()\n");
    return ChannelOutput::Close();
}

void FBMatrixOutput::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "FBMatrixOutput::SendData(%p)\n", channelData);
    const size_t rowBytes = static_cast<size_t>(m_width) * 3;
    const unsigned char* src = channelData + m_firstChannel;
    for (int row = 0; row < m_height; ++row, src += rowBytes) {
        // With inversion and a height of 4, row 0 lands in row 3 and row 3 in row 0.
        const int to = m_invert ? m_height - 1 - row : row;
        memcpy(m_buffer.data() + to * rowBytes, src, rowBytes);
    }
}

// channelData points at the output's own first channel here, while PrepData gets the start of the
// whole frame; hence the subtraction below.
int FBMatrixOutput::SendData(unsigned char* channelData) {
    m_model->setData(m_buffer.data());
    if (m_model->getState() == PixelOverlayState::Disabled) {
        // The model lays itself over the whole frame, not the output's part.
        m_model->doOverlay(channelData - m_firstChannel);
    }
    return static_cast<int>(m_numChannels);
}

void FBMatrixOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void FBMatrixOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "VirtualMatrixOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    model  : %s\n", m_modelName.c_str());
    LogDebug(VB_CHANNELOUT, "    width  : %d\n", m_width);
    LogDebug(VB_CHANNELOUT, "    height : %d\n", m_height);
}
