#include "Plugin.h"
#include "USBRenardOutput.h"

namespace {
class USBRenardPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    USBRenardPlugin() : ZUVPlugins::Plugin("USBRenard") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new USBRenardOutput(startChannel, channelCount);
    }
};
} // namespace

extern "C" ZUVPlugins::Plugin* createPlugin() {
    return new USBRenardPlugin();
}
