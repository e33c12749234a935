/*
 * Drives a single pin from a single channel, either switched on and off or dimmed by PWM. Init
 * picks the mode, checks that the pin can do it and sets the dark level; SendData then writes the
 * pin directly in the caller's thread. m_pin doubles as the sign of a usable output: while it is
 * null, SendData does nothing and returns 0.
 */
#include "GPIOOutput.h"

#include "BoardOutputConfig.h"
#include "ChannelOutputPluginOf.h"
#include "PinCapabilities.h"
#include "log.h"

GPIOOutput::GPIOOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "GPIOOutput::GPIOOutput(%u, %u)\n", startChannel, channelCount);
}

GPIOOutput::~GPIOOutput() {
    LogDebug(VB_CHANNELOUT, "GPIOOutput::~GPIOOutput()\n");
}

int GPIOOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "GPIOOutput::Init()\n");
    int gpio = -1;
    int softPWM = 0;
    int pwm = 0;
    // softPWM is read before pwm because it serves as pwm's default. With softPWM 1 and no pwm the
    // result is 1; an explicit pwm of 0 wins over it.
    if (!ReadIntOrText(config, "gpio", -1, gpio) || !ReadIntOrText(config, "invert", 0, m_invert) ||
        !ReadIntOrText(config, "softPWM", 0, softPWM) || !ReadIntOrText(config, "pwm", softPWM, pwm)) {
        BoardOutputWarning("GPIO", "'gpio', 'invert', 'softPWM' and 'pwm' must be numbers");
        return 0;
    }
    m_pwm = pwm;
    const PinCapabilities& pin = PinCapabilities::getPinByGPIO(gpio);
    m_pin = pin.ptr();
    if (!m_pin) {
        LogErr(VB_CHANNELOUT, "GPIO Pin not configured\n");
        BoardOutputWarning("GPIO", "GPIO " + std::to_string(gpio) + " is no pin of this board");
        return 0;
    }
    if (m_pwm) {
        if (!m_pin->supportPWM()) {
            LogErr(VB_CHANNELOUT, "GPIO Pin does now support PWM\n");
            BoardOutputWarning("GPIO",
                               "pin " + m_pin->name + " (GPIO " + std::to_string(gpio) + ") does not support PWM");
            // The pin was found but cannot be used as asked; clearing it keeps SendData away from
            // it.
            m_pin = nullptr;
            return 0;
        }
        m_pin->setupPWM(PWM_PERIOD);
        // Starts dark: an inverted output is off at the full period, just as the switched pin
        // below is off when high.
        m_pin->setPWMValue(m_invert ? PWM_PERIOD : 0);
    } else {
        m_pin->configPin("gpio", true);
        m_pin->setValue(m_invert ? 1 : 0);
    }
    return ChannelOutput::Init(config);
}

int GPIOOutput::Close() {
    LogDebug(VB_CHANNELOUT, "GPIOOutput::Close()\n");
    return ChannelOutput::Close();
}

int GPIOOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "GPIOOutput::SendData(%p)\n", static_cast<void*>(channelData));
    if (!m_pin) {
        return 0;
    }
    const int v = channelData[0];
    if (m_pwm) {
        // The duty value is 100 per channel step: 200 gives 20000, or (255 - 200) × 100 = 5500
        // when inverted.
        m_pin->setPWMValue((m_invert ? 255 - v : v) * 100);
    } else {
        // Without PWM any value but 0 is fully on, so 1 and 255 look the same.
        m_pin->setValue(m_invert ? v == 0 : v != 0);
    }
    return 1;
}

void GPIOOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    // One channel whatever count was configured, as SendData reads only channelData[0].
    addRange(m_firstChannel, m_firstChannel);
}

void GPIOOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "GPIOOutput::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    GPIO Pin       : %d\n", m_pin ? static_cast<int>(m_pin->kernelGpio) : -1);
    LogDebug(VB_CHANNELOUT, "    Inverted Output: %s\n", m_invert ? "Yes" : "No");
    LogDebug(VB_CHANNELOUT, "    PWM            : %s\n", m_pwm ? "Yes" : "No");
    ChannelOutput::DumpConfig();
}

ZUV_CHANNEL_OUTPUT_PLUGIN(GPIOPlugin, "GPIO", GPIOOutput)
