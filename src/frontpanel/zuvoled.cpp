// zuvoled: the front-panel program. Shows status and menus on a small OLED
// panel and reads the front-panel keys; lends the display's I2C bus to the
// daemon on request. Takes no options.
#include <csignal>
#include <cstdio>

#include "BBBUtils.h"
#include "SystemActions.h"
#include "OLEDPage.h"
#include "PinCapabilities.h"
#include "TmpFilePinCapabilities.h"
#include "ZUVOLEDUtils.h"
#include "ZUVStatusOLEDPage.h"
#include "settings.h"

namespace {

// Signal handlers only note the signal; the loop cleans up and exits.
void onSignal(int sig) {
    ZUVOLEDUtils::stopSignal.store(sig);
}

// The board's pin table, or with the setting PinProvider "TmpFile" the
// file-backed pins, as in the daemon.
PinCapabilitiesProvider* makePinProvider() {
    if (getSetting("PinProvider") == "TmpFile") {
        return new TmpFilePinProvider();
    }
    return new BBBPinProvider();
}

} // namespace

int main(int argc, char* argv[]) {
    printf("ZUV OLED Status Display Driver\n");
    LoadSettings(argv[0]);
    PinCapabilities::InitGPIO("ZUVOLED", makePinProvider());
    const int ledType = getSettingInt("LEDDisplayType", 0);
    printf("    Led Type: %d\n", ledType);
    fflush(stdout);

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The menu's reboot and shutdown reach the machine only from here.
    static MachineSystemActions machine;
    SetSystemActions(&machine);

    int status = 0;
    {
        PanelEnvironment env;
        env.makeStatusPage = [] { return std::make_unique<ZUVStatusOLEDPage>(); };
        ZUVOLEDUtils oled(std::move(env));
        status = oled.run(ledType);
    }
    OLEDPage::ReleaseDisplay();
    return status;
}
