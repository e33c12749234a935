/*
 * Supplies what channel outputs share: a channel count settled at construction, the GPIO pins set
 * up from the configuration's "base" object during Init, the range report, and the debug and CSV
 * text. Derived outputs build on it, so the count must be final before they size buffers or report
 * ranges.
 */
#include "ChannelOutput.h"

#include <typeinfo>

#include "ChannelLimits.h"
#include "ChannelOutputSetup.h"
#include "JsonFieldReader.h"
#include "PinCapabilities.h"
#include "log.h"

namespace {

// The count an output may size itself by before its configuration is read.
// -1 asks the output to size itself from the configuration: as a count it
// would be 4,294,967,295 channels. No output sends channels past the
// channel data, so a count that runs past it is cut there.
unsigned int settledChannelCount(unsigned int startChannel, unsigned int channelCount) {
    if (channelCount == static_cast<unsigned int>(-1)) {
        return 0;
    }
    // The test keeps the unsigned subtraction from wrapping when the start lies past the end. A
    // start of 8388600 leaves room for 8 channels, so a count of 100 becomes 8.
    const unsigned int room = startChannel < ZUV_MAX_CHANNELS ? ZUV_MAX_CHANNELS - startChannel : 0;
    if (channelCount > room) {
        LogErr(VB_CHANNELOUT, "Output at channel %llu with %u channels runs past the channel data, using %u\n",
               static_cast<unsigned long long>(startChannel) + 1, channelCount, room);
        return room;
    }
    return channelCount;
}

} // namespace

// Settled here, before a derived output's Init sizes a buffer by it.
ChannelOutput::ChannelOutput(unsigned int startChannel, unsigned int channelCount) :
    m_firstChannel(startChannel),
    m_numChannels(settledChannelCount(startChannel, channelCount)) {
}

ChannelOutput::~ChannelOutput() {
    LogDebug(VB_CHANNELOUT, "ChannelOutput::~ChannelOutput()\n");
}

std::string ChannelOutput::GetOutputType() const {
    // Gives the name of the derived class, since the object is polymorphic. GCC may mark a type
    // name with a leading '*', which is no part of it; the rest stays in the compiler's mangled
    // form.
    const char* name = typeid(*this).name();
    if (*name == '*') {
        ++name;
    }
    return name;
}

namespace {

bool isGpioMode(const std::string& mode) {
    return mode == "gpio" || mode == "gpio_pu" || mode == "gpio_pd";
}

void configureGpio(const Json::Value& element) {
    JsonFieldReader r(element);
    // An element without a mode leaves its pin untouched.
    if (!r.has("mode")) {
        return;
    }
    const std::string pinName = r.getString("pin");
    const std::string mode = r.getString("mode");
    const std::string direction = r.getString("direction");
    const int value = r.getInt("value");
    if (!r.ok()) {
        LogErr(VB_CHANNELOUT, "Invalid GPIO configuration for pin %s: %s\n", pinName.c_str(), r.error().c_str());
        return;
    }

    const PinCapabilities& pin = PinCapabilities::getPinByName(pinName);
    // Any other mode selects a special pin function, for which direction and value are not looked
    // at.
    if (!isGpioMode(mode)) {
        pin.configPin(mode, true);
        return;
    }
    if (direction == "out") {
        pin.configPin(mode, true);
    } else if (direction == "in") {
        pin.configPin(mode, false);
    } else {
        LogErr(VB_CHANNELOUT, "Invalid pin direction of '%s' on GPIO pin %s\n", direction.c_str(), pinName.c_str());
        return;
    }
    // A pin whose element has no "value" is not written to.
    if (r.has("value")) {
        if (value == 0 || value == 1) {
            pin.setValue(value == 1);
        } else {
            LogErr(VB_CHANNELOUT, "Invalid pin value of '%d' on GPIO pin %s\n", value, pinName.c_str());
        }
    }
}

} // namespace

int ChannelOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "ChannelOutput::Init(JSON)\n");
    m_typeName = JsonFieldReader(config).getString("type");
    // The constructor already turns -1 into 0; this catches a -1 stored since then.
    if (m_numChannels == static_cast<unsigned int>(-1)) {
        m_numChannels = 0;
    }
    // The object test comes first because isMember may be asked only of an object or null.
    if (config.isObject() && config.isMember("base")) {
        const Json::Value& base = config["base"];
        const Json::Value* gpios = JsonMember(base, "gpios");
        if (gpios && gpios->isArray()) {
            for (const Json::Value& element : *gpios) {
                configureGpio(element);
            }
        } else if (!base.isObject() || gpios) {
            LogErr(VB_CHANNELOUT,
                   "Invalid GPIO configuration of %s output: 'base' must be an object with a "
                   "'gpios' list\n",
                   m_typeName.c_str());
        }
    }
    DumpConfig();
    return 1;
}

int ChannelOutput::Close() {
    LogDebug(VB_CHANNELOUT, "ChannelOutput::Close()\n");
    return 1;
}

void ChannelOutput::AddOwnRange(const std::function<void(int, int)>& addRange) const {
    // Without channels the last index would fall before the first. Start 10 with 5 channels
    // reports 10 to 14.
    if (m_numChannels > 0) {
        addRange(static_cast<int>(m_firstChannel), static_cast<int>(m_firstChannel + m_numChannels - 1));
    }
}

void ChannelOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "ChannelOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    Output Type      : %s\n", m_typeName.c_str());
    LogDebug(VB_CHANNELOUT, "    Start Channel    : %u\n", m_firstChannel + 1);
    LogDebug(VB_CHANNELOUT, "    Channel Count    : %u\n", m_numChannels);
}

void ChannelOutput::ConvertToCSV(Json::Value config, std::string& out) {
    ChannelOutputJSON2CSV(config, out);
}
