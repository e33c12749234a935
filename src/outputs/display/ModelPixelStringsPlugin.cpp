// The plug-in glue of pixel strings drawn into an overlay model.
#include "Plugin.h"
#include "ModelPixelStrings.h"

class ModelPixelStringsPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    ModelPixelStringsPlugin() : ZUVPlugins::Plugin("ModelPixelStrings") {}
    virtual ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new ModelPixelStringsOutput(startChannel, channelCount);
    }
};

extern "C" ZUVPlugins::Plugin* createPlugin() { return new ModelPixelStringsPlugin(); }
