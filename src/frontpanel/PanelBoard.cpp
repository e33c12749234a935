#include "PanelBoard.h"

#include <string>

#include "SystemRoot.h"
#include "common.h"

bool IsPocketBeagle() {
    std::string model = GetSystemFileContents(SystemPath("/sys/firmware/devicetree/base/model"));
    // The device tree ends the text with a NUL; only the first line counts.
    model = model.substr(0, model.find_first_of(std::string("\n\0", 2)));
    if (model.size() > 127) {
        model.resize(127);
    }
    return model == "TI AM335x PocketBeagle";
}
