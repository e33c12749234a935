#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "ChannelOutput.h"
#include "OverlayModelOutput.h"

// A rectangular block of channels shown as an RGB picture through a pixel
// overlay model, as a rule a frame-buffer model that owns the display. The
// output uses the model its configuration names, or adds the frame-buffer
// model "FB - <device>" itself; the model's size decides how many channels
// the output covers. With automatic models on, it also adds a channel model
// over its block, "VirtualMatrix" unless described otherwise.
//
// Threads: Init and Close on the set-up thread; PrepData and SendData on the
// channel-output thread.
class FBMatrixOutput : public ChannelOutput {
public:
    FBMatrixOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~FBMatrixOutput();

    // False, with a warning for the user, when there is no model to draw
    // into or its picture would need channels past the channel data.
    virtual int Init(Json::Value config) override;
    virtual int Close() override;

    // Copies the block's rows into the picture (bottom-up when inverted).
    virtual void PrepData(unsigned char* channelData) override;
    // Hands the picture to the model; a disabled model draws it at once.
    virtual int SendData(unsigned char* channelData) override;

    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;

private:
    // Adds the channel model over the output's block, or finds the one an
    // earlier set-up of this output added.
    void addChannelModel(const std::string& baseName);

    std::string m_modelName;
    OverlayModel* m_model;
    std::vector<unsigned char> m_buffer;
    int m_width;
    int m_height;
    int m_invert;
    FrameBufferModelClaim m_ownModel;
};
