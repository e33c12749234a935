#pragma once

#include <string>

#include "Plugin.h"

namespace ZUVPlugins {

// The plug-in of an output library that makes one output class: it reads
// its settings under its plug-in name, and each createChannelOutput makes a
// new Output(start, count) that the caller owns. Hidden, so that an
// instantiation adds nothing to the names a plug-in library exports.
template <class Output>
class __attribute__((visibility("hidden"))) ChannelOutputPluginOf : public Plugin, public ChannelOutputPlugin {
public:
    explicit ChannelOutputPluginOf(const std::string& pluginName) : Plugin(pluginName) {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new Output(startChannel, channelCount);
    }
};

} // namespace ZUVPlugins

// The glue of an output library, in one line of its own source:
//   ZUV_CHANNEL_OUTPUT_PLUGIN(DebugPlugin, "Debug", DebugOutput)
// defines the plug-in class (local to the library) and the library's
// exported factory createPlugin, which the plug-in manager looks up by that
// plain name.
#define ZUV_CHANNEL_OUTPUT_PLUGIN(PluginClass, pluginName, OutputClass)                                                \
    namespace {                                                                                                        \
    class PluginClass final : public ZUVPlugins::ChannelOutputPluginOf<OutputClass> {                                  \
    public:                                                                                                            \
        PluginClass() : ZUVPlugins::ChannelOutputPluginOf<OutputClass>(pluginName) {                                   \
        }                                                                                                              \
    };                                                                                                                 \
    }                                                                                                                  \
    extern "C" ZUVPlugins::Plugin* createPlugin() {                                                                    \
        return new PluginClass();                                                                                      \
    }
