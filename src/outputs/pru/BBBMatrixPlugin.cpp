#include "BBBMatrix.h"
#include "Plugin.h"

namespace {

// Reached both as the output type "BBBMatrix" and as an "LEDPanelMatrix"
// output of subType "BBBMatrix", whose library the set-up names
// "matrix-BBBMatrix" (the build installs that name as a link to this one).
class BBBMatrixPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    BBBMatrixPlugin() : ZUVPlugins::Plugin("BBBMatrix") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new BBBMatrix(startChannel, channelCount);
    }
};

} // namespace

extern "C" ZUVPlugins::Plugin* createPlugin() {
    return new BBBMatrixPlugin();
}
