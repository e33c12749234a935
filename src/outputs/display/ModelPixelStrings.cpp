/*
 * Turns the configured pixel-string ports into one RGB picture and shows it through an overlay
 * model. Init looks up the model, keeps the strings that fit and sizes the picture. For a frame,
 * PrepData copies the strings' output bytes into the picture's rows, and RawSendData passes the
 * whole picture to the model. The picture is what these two share, under its lock; the strings and
 * the model pointer are set by Init alone and read without one.
 */
#include "ModelPixelStrings.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "AutoOverlayModels.h"
#include "JsonFieldReader.h"
#include "OverlayModelOutput.h"
#include "Warnings.h"
#include "log.h"

namespace {

// Map entries above this are the spare bytes that read as 0 or 255, not
// channels.
constexpr int kHighestChannelIndex = 0x7FFFFC;

} // namespace

ModelPixelStringsOutput::ModelPixelStringsOutput(unsigned int startChannel, unsigned int channelCount) :
    ThreadedChannelOutput(startChannel, channelCount),
    m_model(nullptr) {
}

ModelPixelStringsOutput::~ModelPixelStringsOutput() {
    // The send thread reads the picture: it stops before the picture goes.
    if (m_sendThread.joinable()) {
        // This class's members are destroyed before the base destructor runs, so stopping the
        // thread there would come too late.
        StopOutputThread();
    }
}

int ModelPixelStringsOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "ModelPixelStringsOutput::Init(JSON)\n");
    JsonFieldReader r(config);
    m_modelName = r.getString("modelName");
    if (m_modelName.empty()) {
        LogErr(VB_CHANNELOUT, "Empty Pixel Overlay Model name\n");
        WarningHolder::AddWarning("ModelPixelStringsOutput: Empty Pixel Overlay Model name");
        return 0;
    }
    m_model = TheAutoOverlayModels().getModel(m_modelName);
    if (!m_model) {
        LogErr(VB_CHANNELOUT, "Invalid Pixel Overlay Model: '%s'\n", m_modelName.c_str());
        WarningHolder::AddWarning("ModelPixelStringsOutput: Invalid Pixel Overlay Model: " + m_modelName);
        return 0;
    }
    // From here on, each early return puts the model's earlier state back, until keep() cancels
    // that.
    ModelEnabler enabled(m_model);

    const int width = m_model->getWidth();
    const int height = m_model->getHeight();
    const Json::Value* outputs = JsonMember(config, "outputs");
    if (outputs && outputs->isArray()) {
        for (const Json::Value& port : *outputs) {
            auto string = std::make_unique<PixelString>(false);
            if (!string->Init(port)) {
                return 0;
            }
            const int channels = string->outputByteCount;
            // Only whole pixels count here: for a width of 10, 33 channels make 11 pixels and are
            // refused, while 32 make 10 and are left to the next check.
            if (channels / 3 > width) {
                LogErr(VB_CHANNELOUT, "ERROR, string length of %d is too long for model width of %d\n", channels / 3,
                       width);
                continue;
            }
            // A remainder of one or two channels would spill into the next
            // row.
            if (channels > 3 * width) {
                LogErr(VB_CHANNELOUT, "ERROR, string of %d channels is too long for model width of %d\n", channels,
                       width);
                continue;
            }
            // The number of strings kept so far is the row the next one gets, so a dropped string
            // uses up no row.
            if (static_cast<int>(m_strings.size()) >= height) {
                LogErr(VB_CHANNELOUT, "ERROR, string %d has no row in a model of height %d\n",
                       static_cast<int>(m_strings.size()) + 1, height);
                continue;
            }
            m_strings.push_back(std::move(string));
        }
    } else if (outputs && !outputs->isNull()) {
        LogErr(VB_CHANNELOUT, "ModelPixelStringsOutput: 'outputs' is not a list\n");
        return 0;
    }

    LogDebug(VB_CHANNELOUT, "   Found %d strings of pixels\n", static_cast<int>(m_strings.size()));
    // Rows no string writes stay black.
    m_picture.assign(static_cast<size_t>(width) * height * 3, 0);
    if (!ThreadedChannelOutput::Init(config)) {
        return 0;
    }
    enabled.keep();
    return 1;
}

int ModelPixelStringsOutput::Close() {
    LogDebug(VB_CHANNELOUT, "ModelPixelStringsOutput::Close()\n");
    return ThreadedChannelOutput::Close();
}

// Rows start a full model width apart, however short the string is. With a width of 10, a string
// of 24 channels fills bytes 0 to 23, bytes 24 to 29 keep their initial 0, and the next string
// starts at byte 30. The size checks in Init keep each copy inside its row.
void ModelPixelStringsOutput::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "ModelPixelStringsOutput::RawSendData(%p)\n", channelData);
    const size_t rowBytes = static_cast<size_t>(m_model->getWidth()) * 3;
    std::lock_guard<std::mutex> lk(m_pictureLock);
    unsigned char* row = m_picture.data();
    for (const auto& string : m_strings) {
        memcpy(row, string->prepareOutput(channelData), string->outputByteCount);
        row += rowBytes;
    }
}

// Ignores its argument, as PrepData has already built the picture. The lock is held throughout
// setData, so the next PrepData waits until the model has taken this one.
int ModelPixelStringsOutput::RawSendData(unsigned char*) {
    std::lock_guard<std::mutex> lk(m_pictureLock);
    m_model->setData(m_picture.data());
    return static_cast<int>(m_numChannels);
}

// Reports a single range from the lowest to the highest channel used, gaps included: strings on 30
// to 59 and 300 to 329 give 30 to 329. Without any real channel, lowest stays above highest and
// nothing is reported.
void ModelPixelStringsOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    int lowest = INT_MAX;
    int highest = -1;
    for (const auto& string : m_strings) {
        for (int index : string->sourceIndexMap) {
            if (index <= kHighestChannelIndex) {
                lowest = std::min(lowest, index);
                highest = std::max(highest, index);
            }
        }
    }
    if (lowest <= highest) {
        addRange(lowest, highest);
    }
}

void ModelPixelStringsOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "ModelPixelStringsOutput::DumpConfig()\n");
    for (size_t i = 0; i < m_strings.size(); ++i) {
        LogDebug(VB_CHANNELOUT, "    String #%d\n", static_cast<int>(i));
        m_strings[i]->DumpConfig();
    }
    ThreadedChannelOutput::DumpConfig();
}
