// zuvoled: the front-panel program. Shows status and menus on a small OLED
// panel and reads the front-panel keys; lends the display's I2C bus to the
// daemon on request.
#include <getopt.h>

#include <csignal>
#include <cstdio>

#include "BBBUtils.h"
#include "InstanceLock.h"
#include "OLEDPage.h"
#include "PinCapabilities.h"
#include "SystemActions.h"
#include "TmpFilePinCapabilities.h"
#include "ZUVOLEDUtils.h"
#include "ZUVStatusOLEDPage.h"
#include "settings.h"

namespace {

// One front panel per machine: a second would fight the first over the
// display, its bus and the shared record.
const char* LOCK_FILE = "/run/zuvd/zuvoled.lock";

// Signal handlers only note the signal; the loop cleans up and exits.
void onSignal(int sig) {
    ZUVOLEDUtils::stopSignal.store(sig);
}

// File-backed pins are no lines of any chip: their keys are read through
// the pins themselves.
class NoPanelGpio : public PanelGpio {
public:
    std::unique_ptr<PanelChip> openChip(const std::string&) override { return nullptr; }
};

void usage(FILE* out, const char* program) {
    fprintf(out,
            "Usage: %s\n"
            "\n"
            "The front panel: shows the player's status and menus on the display that\n"
            "the setting LEDDisplayType names (1-10: OLED panels at 0x3C on I2C bus 2,\n"
            "else 1; 11-20: character LCDs behind an I2C expander) and reads the keys\n"
            "bound to \"OLED Navigation\" in config/gpio.json and the cape's\n"
            "tmp/cape-inputs.json. Runs beside zuvd, one copy per machine.\n"
            "\n"
            "Options:\n"
            "  -h, --help    This text.\n"
            "\n"
            "Exit status: 0 after SIGTERM, or at once when neither a display nor a key is\n"
            "configured; 1 after SIGINT, when the configured display is not there and no\n"
            "key is configured, or when another zuvoled runs.\n",
            program);
}

} // namespace

int main(int argc, char* argv[]) {
    static const struct option options[] = {
        { "help", no_argument, nullptr, 'h' },
        { nullptr, 0, nullptr, 0 },
    };
    int c;
    while ((c = getopt_long(argc, argv, "h", options, nullptr)) != -1) {
        if (c == 'h') {
            usage(stdout, argv[0]);
            return 0;
        }
        usage(stderr, argv[0]);
        return 1;
    }
    if (optind < argc) {
        fprintf(stderr, "%s: takes no arguments\n", argv[0]);
        usage(stderr, argv[0]);
        return 1;
    }

    printf("ZUV OLED Status Display Driver\n");
    fflush(stdout);
    // First: before the record, the pins or the display are touched.
    static InstanceLock instance;
    switch (instance.take(LOCK_FILE)) {
    case InstanceLock::Result::Taken:
        break;
    case InstanceLock::Result::HeldByOther:
        fprintf(stderr, "%s\n", instance.refusal("zuvoled").c_str());
        return 1;
    case InstanceLock::Result::Failed:
        // Nothing else here needs the run directory: run unguarded.
        fprintf(stderr, "%s\n", instance.refusal("zuvoled").c_str());
        break;
    }

    LoadSettings(argv[0]);
    const bool filePins = getSetting("PinProvider") == "TmpFile";
    // The board's pin table, or the file-backed pins, as in the daemon.
    PinCapabilities::InitGPIO("ZUVOLED", filePins ? static_cast<PinCapabilitiesProvider*>(new TmpFilePinProvider())
                                                  : static_cast<PinCapabilitiesProvider*>(new BBBPinProvider()));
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
        if (filePins) {
            env.gpio = std::make_shared<NoPanelGpio>();
        }
        env.makeStatusPage = [] { return std::make_unique<ZUVStatusOLEDPage>(); };
        ZUVOLEDUtils oled(std::move(env));
        status = oled.run(ledType);
    }
    OLEDPage::ReleaseDisplay();
    return status;
}
