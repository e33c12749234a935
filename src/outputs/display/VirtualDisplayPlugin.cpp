// The plug-in glue of the preview drawn into an overlay model.
#include "Plugin.h"
#include "VirtualDisplay.h"

class VirtualDisplayPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    VirtualDisplayPlugin() : ZUVPlugins::Plugin("VirtualDisplay") {}
    virtual ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new VirtualDisplayOutput(startChannel, channelCount);
    }
};

extern "C" ZUVPlugins::Plugin* createPlugin() { return new VirtualDisplayPlugin(); }
