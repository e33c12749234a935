/*
 * Compares each part between slashes as a whole, so "a/../b" is refused but "a..b" passes.
 */
#include "DeviceNames.h"

bool DeviceNameStaysInDev(const std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (name.compare(start, end - start, "..") == 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}
