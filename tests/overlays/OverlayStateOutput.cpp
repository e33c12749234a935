// A test-only channel output that enables an overlay model from inside the
// daemon, as the overlay HTTP resource and commands would: on its first
// frame it sets the model named by "model" to the state byte "state".
#include <string>

#include "Plugin.h"
#include "channeloutput/ChannelOutput.h"
#include "log.h"
#include "overlays/PixelOverlay.h"

namespace {

class OverlayStateOutput : public ChannelOutput {
public:
    OverlayStateOutput(unsigned int startChannel, unsigned int channelCount) :
        ChannelOutput(startChannel, channelCount) {}

    int Init(Json::Value config) override {
        m_model = config.isMember("model") && config["model"].isString() ? config["model"].asString() : "";
        m_state = config.isMember("state") && config["state"].isInt() ? config["state"].asInt() : 1;
        return ChannelOutput::Init(config);
    }

    void PrepData(unsigned char*) override {
        if (m_done) {
            return;
        }
        m_done = true;
        if (PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(m_model)) {
            model->setState(PixelOverlayStateFromNumber(m_state));
        } else {
            LogErr(VB_CHANNELOUT, "OverlayState: no model '%s'\n", m_model.c_str());
        }
    }

    int SendData(unsigned char*) override { return 0; }
    void GetRequiredChannelRanges(const std::function<void(int, int)>&) override {}

private:
    std::string m_model;
    int m_state = 1;
    bool m_done = false;
};

class OverlayStatePlugin : public ZUVPlugins::Plugin, public ZUVPlugins::ChannelOutputPlugin {
public:
    OverlayStatePlugin() : ZUVPlugins::Plugin("OverlayState") {}

    ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) override {
        return new OverlayStateOutput(startChannel, channelCount);
    }
};

} // namespace

extern "C" {
ZUVPlugins::Plugin* createPlugin() { return new OverlayStatePlugin(); }
}
