#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "PixelString.h"
#include "ThreadedChannelOutput.h"

class OverlayModel;

// Pixel-string ports drawn into an existing overlay model as if it were a
// pixel controller: string i (counting only the strings kept) becomes row i
// of the model, its pixels from the left, each byte through the string's
// brightness and gamma table.
//
// Threads: Init and Close on the set-up thread; PrepData builds the picture
// on the channel-output thread and RawSendData hands it to the model on the
// output's send thread. The picture lock keeps the two apart, so the model
// never gets a picture half built.
class ModelPixelStringsOutput : public ThreadedChannelOutput {
public:
    ModelPixelStringsOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~ModelPixelStringsOutput();

    // False, with the model's earlier state back, when the model does not
    // exist or a port cannot be read. Strings that do not fit the model (too
    // long for a row, or beyond its last row) are dropped with an error.
    virtual int Init(Json::Value config) override;
    virtual int Close() override;

    virtual void PrepData(unsigned char* channelData) override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    virtual void DumpConfig() override;

    virtual int RawSendData(unsigned char* channelData) override;

private:
    std::string m_modelName;
    std::vector<std::unique_ptr<PixelString>> m_strings;
    OverlayModel* m_model;
    std::vector<unsigned char> m_picture;
    std::mutex m_pictureLock;
};
