#include "Plugin.h"
#include "UDMXOutput.h"

namespace {
class UDMXPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    UDMXPlugin() : ZUVPlugins::Plugin("UDMX") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new UDMXOutput(startChannel, channelCount, MakeLibUsbAccess());
    }
};
} // namespace

extern "C" ZUVPlugins::Plugin* createPlugin() {
    return new UDMXPlugin();
}
