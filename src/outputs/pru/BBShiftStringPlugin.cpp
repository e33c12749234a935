/*
 * Creates the shift-register pixel outputs and remembers each one, so that control callbacks can
 * later be registered on those that still exist.
 */
#include <vector>

#include "BBShiftStringOutput.h"
#include "Plugin.h"

namespace {

class BBShiftStringPlugin : public ZUVPlugins::Plugin,
                            public ZUVPlugins::ChannelOutputPlugin,
                            public ZUVPlugins::APIProviderPlugin {
public:
    BBShiftStringPlugin() : ZUVPlugins::Plugin("BBShiftString") {}
    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        auto* output = new BBShiftStringOutput(startChannel, channelCount);
        outputs.push_back(output);
        return output;
    }
    void addControlCallbacks(FDCallbackMap& callbacks) override {
        // The set-up deletes an output whose Init failed; only those still
        // there have listeners.
        for (BBShiftStringOutput* output : outputs) {
            // The pointer may already dangle here, so this check has to come before any call
            // through it.
            if (BBShiftStringOutput::isLive(output)) {
                output->addControlCallbacks(callbacks);
            }
        }
    }

private:
    // Entries are added on creation and stay after their output is deleted.
    std::vector<BBShiftStringOutput*> outputs; // not owned
};

} // namespace

extern "C" ZUVPlugins::Plugin* createPlugin() {
    return new BBShiftStringPlugin();
}
