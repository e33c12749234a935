/*
 * Simulates GPIO pins with files: Init fills one process-wide list, and the lookups scan it in
 * order and return references into it. Until Init has run, every lookup ends at the shared null
 * pin.
 */
#include "TmpFilePinCapabilities.h"

#include <deque>
#include <unistd.h>

#include "common.h"

namespace {

const NullTmpFilePinCapabilities NULL_TMPFILE_INSTANCE;

// Pins are handed out by reference: a deque keeps them in place as it grows.
std::deque<TmpFilePinCapabilities>& tmpFilePins() {
    static std::deque<TmpFilePinCapabilities> pins;
    return pins;
}

} // namespace

TmpFilePinCapabilities::TmpFilePinCapabilities(const std::string& n, uint32_t k) :
    PinCapabilitiesFluent(n, k),
    file("/tmp/GPIO-" + n) {
}

// Both arguments are ignored, so an output also starts low; a file that is already missing is
// fine, since the result of unlink is not checked.
int TmpFilePinCapabilities::configPin(const std::string& mode, bool directionOut) const {
    unlink(file.c_str());
    return 0;
}

int TmpFilePinCapabilities::getValue() const {
    return FileExists(file) ? 1 : 0;
}

void TmpFilePinCapabilities::setValue(bool v) const {
    if (v) {
        if (!FileExists(file)) {
            Touch(file);
        }
    } else {
        unlink(file.c_str());
    }
}

void TmpFilePinProvider::Init() {
    for (int i = 1; i <= 20; ++i) {
        tmpFilePins().emplace_back("TF-" + std::to_string(i), i);
    }
}

const PinCapabilities& TmpFilePinProvider::getPinByName(const std::string& name) {
    for (const auto& p : tmpFilePins()) {
        if (p.name == name) {
            return p;
        }
    }
    return NULL_TMPFILE_INSTANCE;
}

const PinCapabilities& TmpFilePinProvider::getPinByGPIO(int i) {
    for (const auto& p : tmpFilePins()) {
        // The sign is tested before the cast, as -1 would otherwise become 4294967295; 0 matches
        // no pin, because Init numbers them from 1.
        if (i >= 0 && p.kernelGpio == static_cast<uint32_t>(i)) {
            return p;
        }
    }
    return NULL_TMPFILE_INSTANCE;
}

// No pin here has a UART role, so any name gets the null pin.
const PinCapabilities& TmpFilePinProvider::getPinByUART(const std::string& n) {
    return NULL_TMPFILE_INSTANCE;
}

std::vector<std::string> TmpFilePinProvider::getPinNames() {
    std::vector<std::string> names;
    for (const auto& p : tmpFilePins()) {
        names.push_back(p.name);
    }
    return names;
}
