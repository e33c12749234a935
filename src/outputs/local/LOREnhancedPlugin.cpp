#include "Plugin.h"
#include "LOREnhancedOutput.h"

namespace {
class LOREnhancedPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    LOREnhancedPlugin() : ZUVPlugins::Plugin("LOREnhanced") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new LOREnhancedOutput(startChannel, channelCount);
    }
};
} // namespace

extern "C" ZUVPlugins::Plugin* createPlugin() {
    return new LOREnhancedPlugin();
}
