// zuvcapedetect: runs once at boot before the daemon. It empties the media
// directory's tmp directory, detects the cape and leaves its files and
// settings there for the daemon and the front panel.
//
// Exit status 0 when a cape was found and read, 255 when there is no cape or
// its image is corrupt.

#include <ftw.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SystemActions.h"
#include "CapeUtils.h"
#include "SystemRoot.h"
#include "settings.h"

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW* ftw) {
    if (ftw->level > 0) {
        remove(path);
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    // No options for users; the tests lay out a system root of their own.
    static const struct option options[] = {
        { "system-root", required_argument, nullptr, 1 },
        { nullptr, 0, nullptr, 0 },
    };
    int c;
    while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        if (c == 1) {
            SetSystemRoot(optarg);
        } else {
            return 1;
        }
    }

    // The only program that may act on the machine itself.
    static MachineSystemActions machine;
    SetSystemActions(&machine);

    const std::string tmp = getZUVMediaDir("/tmp");
    nftw(tmp.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);

    int result = CapeUtils::INSTANCE.initCape(false);
    fflush(stdout);
    return (result == 0 || result == 1) ? 255 : 0;
}
