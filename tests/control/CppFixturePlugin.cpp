// A user plug-in library for the plug-in tests: lib<name>.so exporting
// createPlugin, whose plug-in (named "cpponly") changes channel data.
#include "Plugin.h"

namespace {

class CppFixturePlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelDataPlugin {
public:
    CppFixturePlugin() : Plugin("cpponly") {}
    void modifyChannelData(int, uint8_t* data) override { data[0] = 0x5a; }
};

} // namespace

extern "C" ZUVPlugins::Plugin* createPlugin() {
    return new CppFixturePlugin();
}
