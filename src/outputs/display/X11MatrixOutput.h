#pragma once

#include <string>

#include "ThreadedChannelOutput.h"
#include "X11Canvas.h"

// Shows width × height RGB pixels in a window of the X11 display, each as a
// block of scale × scale screen pixels. The frame is copied on the
// channel-output thread and drawn on the output's own send thread.
class X11MatrixOutput : public ThreadedChannelOutput {
public:
    X11MatrixOutput(unsigned int startChannel, unsigned int channelCount);
    ~X11MatrixOutput() override;

    // Main thread: 0 when the size does not fit the output's channels or
    // the window cannot be opened.
    int Init(Json::Value config) override;
    // Main thread: stops the send thread, then closes the window.
    int Close() override;

    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    // Send thread: draws the output's channels and shows them.
    int RawSendData(unsigned char* channelData) override;

private:
    int m_width = 0;
    int m_height = 0;
    int m_scale = 10;
    std::string m_title = "X11Matrix";
    X11Canvas m_canvas;
};
