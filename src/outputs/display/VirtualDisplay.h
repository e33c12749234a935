#pragma once

#include <string>

#include <json/value.h>

#include "OverlayModelOutput.h"
#include "VirtualDisplayBase.h"

// The preview drawn into a pixel overlay model, as a rule a frame-buffer
// model that shows it on a screen. Without a model name in its
// configuration the output adds the frame-buffer model "FB - <device>"
// itself. The display is always exactly as large as the model; the base's
// screen buffer holds only the background picture handed to the model once.
//
// Threads: Init and Close on the set-up thread; SendData on the
// channel-output thread, before the overlay step of the next frame shows
// the model.
class VirtualDisplayOutput : public VirtualDisplayBaseOutput {
public:
    VirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~VirtualDisplayOutput();

    // Finds or adds the model and enables it, sizes the display to it,
    // reads the pixel map and gives the model the background. False, with
    // the model's earlier state back, when any step fails.
    virtual int Init(Json::Value config) override;
    virtual int Close() override;

    // Draws every preview pixel into the model; the channel count.
    virtual int SendData(unsigned char* channelData) override;

private:
    std::string m_modelName;
    OverlayModel* m_model;
    FrameBufferModelClaim m_ownModel;
};
