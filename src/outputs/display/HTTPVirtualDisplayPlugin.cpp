// The plug-in glue of the HTTP preview display.
#include "Plugin.h"
#include "HTTPVirtualDisplay.h"

class HTTPVirtualDisplayPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    HTTPVirtualDisplayPlugin() : ZUVPlugins::Plugin("HTTPVirtualDisplay") {}
    virtual ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new HTTPVirtualDisplayOutput(startChannel, channelCount);
    }
};

extern "C" ZUVPlugins::Plugin* createPlugin() { return new HTTPVirtualDisplayPlugin(); }
