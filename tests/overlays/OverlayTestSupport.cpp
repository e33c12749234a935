/*
 * Fixtures and helpers that give an overlay test its own media directory, log file and manually
 * moved clock. The fixtures build on one another: each SetUp runs its base's first, so directories
 * exist before the model map or fonts load. The overlay manager is a process-wide instance, so it
 * is cleaned both before and after a test.
 */
#include "overlays/OverlayTestSupport.h"

#include <algorithm>
#include <list>
#include <sys/stat.h>
#include <unistd.h>

#include "GraphicsLibrary.h"
#include "PixelOverlayModel.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace overlaytest {

void OverlayFixture::SetUp() {
    setZUVMediaDir(dir.path());
    mkdir((dir.path() + "/config").c_str(), 0755);
    mkdir((dir.path() + "/images").c_str(), 0755);
    SetLogFile(dir.file("log").c_str(), false);
    manager.Cleanup();
}

void OverlayFixture::TearDown() {
    manager.Cleanup();
    manager.setEffectClock(nullptr);
    StopChannelOutputThread();
    SetLogFile("", false);
}

std::atomic<int64_t> fakeNow{ 0 };

int64_t fakeClock() {
    return fakeNow.load();
}

// The time is set before the clock is installed, so a value left by an earlier test is not read
// through it.
void ClockedOverlayFixture::SetUp() {
    OverlayFixture::SetUp();
    fakeNow = 1000;
    manager.setEffectClock(&fakeClock);
    manager.loadModelMap();
}

void TextOverlayFixture::SetUpTestSuite() {
    InitGraphicsLibrary("zuvd");
}

void TextOverlayFixture::SetUp() {
    ClockedOverlayFixture::SetUp();
    manager.loadFonts();
}

uint32_t pixel(const PixelOverlayModel* m, int x, int y) {
    int r = 0;
    int g = 0;
    int b = 0;
    m->getPixelValue(x, y, r, g, b);
    // Red 255, green 128 and blue 0 pack to 0xFF8000.
    return (uint32_t)(r << 16 | g << 8 | b);
}

void OverlayFixture::writeConfig(const std::string& name, const std::string& text) {
    zuvtest::writeFile(dir.file("config/" + name), text);
}

std::string OverlayFixture::log() const {
    return zuvtest::readFile(dir.file("log"));
}

bool OverlayFixture::hasWarning(const std::string& text) {
    const std::list<std::string> w = WarningHolder::GetWarnings();
    return std::find(w.begin(), w.end(), text) != w.end();
}

std::string OverlayFixture::uniqueName(const std::string& base) {
    // The same base gives the same name again within one process.
    return base + "-" + std::to_string(getpid());
}

Json::Value json(const std::string& text) {
    return LoadJsonFromString(text);
}

} // namespace overlaytest
