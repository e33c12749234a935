// The plug-in glue of the receiver-card output.
#include "Plugin.h"
#include "ColorLight5a75Output.h"

class ColorLight5a75Plugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    ColorLight5a75Plugin() : ZUVPlugins::Plugin("ColorLight5a75") {}
    virtual ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new ColorLight5a75Output(startChannel, channelCount);
    }
};

extern "C" ZUVPlugins::Plugin* createPlugin() { return new ColorLight5a75Plugin(); }
