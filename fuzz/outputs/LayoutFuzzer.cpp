// Builds a pixel port from arbitrary JSON and a panel matrix from arbitrary
// layout text, then runs a frame, every string tester and the panel drawing
// over buffers of exactly their size: no map entry may point outside them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "PanelMatrix.h"
#include "PixelString.h"
#include "PixelStringTester.h"
#include "Sequence.h"
#include "log.h"

namespace {

void fuzzPort(const std::string& text) {
    Json::Value config;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &config, nullptr)) {
        return;
    }
    static std::vector<uint8_t> channels(ZUV_CHANNEL_BUFFER_SIZE, 0);
    PixelString port(true);
    // A refused port is sent and tested too: an owner may keep it.
    port.Init(config);
    port.prepareOutput(channels.data());
    for (int type = 1; type <= 7; ++type) {
        unsigned int length = 0;
        PixelStringTester::getPixelStringTester(type)->createTestData(&port, type, 0.3f, channels.data(), length);
    }
    std::vector<PixelString*> ports = { &port, &port };
    PlanAutoOverlayModels(ports);
}

void fuzzPanels(const std::string& text) {
    PanelMatrix matrix(text.size() % 40, (text.size() / 40) % 40, text.size() % 2);
    matrix.ConfigurePanels(text);
    std::vector<uint8_t> rgb(static_cast<size_t>(matrix.pixelCount) * 3);
    for (int p = 0; p < matrix.PanelCount(); ++p) {
        matrix.panels[p].drawTestPattern(rgb.data(), p, 0);
        matrix.panels[p].drawNumber(p, p % 7, p % 5, rgb.data());
    }
}

} // namespace

// Most layouts the fuzzer makes are invalid, and the product warns about
// each bad panel: written out, those lines would take the fuzzing time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZUVLogger::INSTANCE.SetAllLevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        fuzzPanels(text);
    } else {
        fuzzPort(text);
    }
    return 0;
}
