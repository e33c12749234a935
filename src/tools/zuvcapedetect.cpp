// zuvcapedetect: runs once at boot before the daemon. It empties the media
// directory's tmp directory, detects the cape and leaves its files and
// settings there for the daemon and the front panel.
//
// Exit status 0 when a cape was found and read, 255 when there is no cape or
// its image is corrupt.

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CapeUtils.h"
#include "SystemActions.h"
#include "SystemRoot.h"
#include "TreeRemoval.h"
#include "common.h"
#include "settings.h"

namespace {

void usage(FILE* out, const char* program) {
    const std::string media = getZUVMediaDir();
    fprintf(out,
            "Usage: %s\n"
            "\n"
            "Detects the cape on the board and leaves its files and settings for the\n"
            "daemon and the front panel. Runs once at boot, before zuvd.\n"
            "\n"
            "The cape image is read from the cape EEPROM (address 0x50 on I2C bus 2,\n"
            "else bus 1), else from /opt/zuv-vendor/cape-eeprom.bin, else from\n"
            "%s/config/cape-eeprom.bin. %s/tmp is emptied first and\n"
            "then holds the cape's files; its settings go into %s/settings.\n"
            "\n"
            "Options:\n"
            "  -h, --help    This text.\n"
            "\n"
            "Exit status: 0 when a cape was found and read, 255 when there is no cape\n"
            "or its image is not valid.\n",
            program, media.c_str(), media.c_str(), media.c_str());
}

} // namespace

int main(int argc, char* argv[]) {
    // No options for users; the tests lay out a system root of their own.
    static const struct option options[] = {
        { "help", no_argument, nullptr, 'h' },
        { "system-root", required_argument, nullptr, 1 },
        { nullptr, 0, nullptr, 0 },
    };
    int c;
    while ((c = getopt_long(argc, argv, "h", options, nullptr)) != -1) {
        if (c == 1) {
            SetSystemRoot(optarg);
        } else if (c == 'h') {
            usage(stdout, argv[0]);
            return 0;
        } else {
            usage(stderr, argv[0]);
            return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: takes no arguments\n", argv[0]);
        usage(stderr, argv[0]);
        return 1;
    }

    // The only program that may act on the machine itself.
    static MachineSystemActions machine;
    SetSystemActions(&machine);

    const std::string tmp = getZUVMediaDir("/tmp");
    // Only what lies on the directory's own mount: something mounted inside
    // it is not the cape's to clear.
    const TreeRemoval removal = EmptyTree(tmp);
    if (!removal.complete()) {
        // The names left are the cape's files of the last boot: escaped as
        // the rest of the output is.
        fputs(EscapeMessage("Could not empty " + tmp + "; left: " + removal.describe() + "\n").c_str(), stdout);
    }

    int result = CapeUtils::INSTANCE.initCape(false);
    fflush(stdout);
    return (result == 0 || result == 1) ? 255 : 0;
}
