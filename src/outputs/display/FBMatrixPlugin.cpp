// The plug-in glue of the channel block shown through an overlay model.
#include "Plugin.h"
#include "FBMatrix.h"

class FBMatrixPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    FBMatrixPlugin() : ZUVPlugins::Plugin("FBMatrix") {}
    virtual ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new FBMatrixOutput(startChannel, channelCount);
    }
};

extern "C" ZUVPlugins::Plugin* createPlugin() { return new FBMatrixPlugin(); }
