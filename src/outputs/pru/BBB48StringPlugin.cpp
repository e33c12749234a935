#include "BBB48StringOutput.h"
#include "Plugin.h"

namespace {

class BBB48StringPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    BBB48StringPlugin() : ZUVPlugins::Plugin("BBB48String") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new BBB48StringOutput(startChannel, channelCount);
    }
};

} // namespace

extern "C" ZUVPlugins::Plugin* createPlugin() {
    return new BBB48StringPlugin();
}
