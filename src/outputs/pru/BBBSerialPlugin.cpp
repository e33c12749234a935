#include "BBBSerialOutput.h"
#include "Plugin.h"

namespace {

class BBBSerialPlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    BBBSerialPlugin() : ZUVPlugins::Plugin("BBBSerial") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new BBBSerialOutput(startChannel, channelCount);
    }
};

} // namespace

extern "C" ZUVPlugins::Plugin* createPlugin() {
    return new BBBSerialPlugin();
}
