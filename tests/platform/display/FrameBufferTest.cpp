// Frame buffers on memory displays: pictures and transitions at every depth
// with padded lines, compared with the picture each device pixel should
// show; the single-page fallback; devices that cannot be used.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "FrameBuffer.h"
#include "MemoryDisplayDevice.h"
#include "Warnings.h"
#include "log.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

using zuvtest::waitFor;

Json::Value json(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

std::string uniqueDevice(const std::string& base) {
    static std::atomic<int> counter{ 0 };
    return "memory-" + base + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// A picture in which neighbouring pixels and colours differ.
std::vector<uint8_t> picture(int w, int h, int salt = 0) {
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[((size_t)y * w + x) * 3];
            p[0] = (uint8_t)(x * 37 + y * 11 + salt);
            p[1] = (uint8_t)(x * 5 + y * 53 + 2 * salt);
            p[2] = (uint8_t)((x ^ y) * 29 + 3 * salt);
        }
    }
    return rgb;
}

struct Screen {
    std::unique_ptr<FrameBuffer> fb;
    MemoryDisplayDevice* device = nullptr;
    bool ok = false;
};

Screen openScreen(
    Json::Value config, const MemoryDisplayDevice::Options& options = {},
    std::function<void(int64_t)> pause = [](int64_t) {}) {
    Screen s;
    s.fb = std::make_unique<FrameBuffer>();
    auto device = std::make_unique<MemoryDisplayDevice>(options);
    s.device = device.get();
    s.fb->UseDevice(std::move(device));
    s.fb->SetPause(std::move(pause));
    if (!config.isMember("Device")) {
        config["Device"] = uniqueDevice("fb");
    }
    s.ok = s.fb->FBInit(config);
    return s;
}

Json::Value screenConfig(int w, int h, int bpp, int pixelSize = 1) {
    Json::Value c(Json::objectValue);
    c["Width"] = w;
    c["Height"] = h;
    c["BitsPerPixel"] = bpp;
    c["PixelSize"] = pixelSize;
    return c;
}

// What device pixel (x, y) shows, as RGB; 16-bit pixels widened again.
uint32_t devicePixel(const FrameBuffer& fb, int page, int x, int y, bool redLow) {
    const uint8_t* p = fb.PageAddress(page) + (size_t)y * fb.LineLength() + (size_t)x * (fb.BitsPerPixel() / 8);
    if (fb.BitsPerPixel() == 16) {
        uint16_t v;
        memcpy(&v, p, 2);
        uint32_t hi = (v >> 11) & 31, g = (v >> 5) & 63, lo = v & 31;
        uint32_t r = redLow ? lo : hi, b = redLow ? hi : lo;
        return (r << 3) << 16 | (g << 2) << 8 | (b << 3);
    }
    return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

uint32_t expectedPixel(const std::vector<uint8_t>& rgb, int pixelsWide, int pixelSize, int bpp, int x, int y) {
    const uint8_t* p = &rgb[((size_t)(y / pixelSize) * pixelsWide + x / pixelSize) * 3];
    if (bpp == 16) {
        return (uint32_t)(p[0] & 0xF8) << 16 | (uint32_t)(p[1] & 0xFC) << 8 | (p[2] & 0xF8);
    }
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

// Lines of a page that differ from the picture (empty: the page shows it);
// padding bytes and the fourth byte of 32-bit pixels must stay zero.
std::string pageDifferences(const FrameBuffer& fb, int page, const std::vector<uint8_t>& rgb, int pixelSize,
                            bool redLow, int firstLine = 0, int lines = -1) {
    std::string diff;
    const int bytes = fb.BitsPerPixel() / 8;
    if (lines < 0) {
        lines = fb.Height() - firstLine;
    }
    for (int y = firstLine; y < firstLine + lines; ++y) {
        const uint8_t* line = fb.PageAddress(page) + (size_t)y * fb.LineLength();
        bool same = true;
        for (int x = 0; x < fb.Width() && same; ++x) {
            same = devicePixel(fb, page, x, y, redLow) ==
                   expectedPixel(rgb, fb.PixelsWide(), pixelSize, fb.BitsPerPixel(), x, y);
            if (bytes == 4) {
                same = same && line[x * 4 + 3] == 0;
            }
        }
        for (int b = fb.Width() * bytes; b < fb.LineLength() && same; ++b) {
            same = line[b] == 0;
        }
        if (!same) {
            diff += std::to_string(y) + " ";
        }
    }
    return diff;
}

bool drawAndWait(FrameBuffer& fb, const std::vector<uint8_t>& rgb, int transition) {
    fb.FBCopyData(rgb.data(), 0);
    fb.FBStartDraw((ImageTransitionType)transition);
    return waitFor([&] { return !fb.Busy(); }, std::chrono::seconds(20));
}

struct Layout {
    int bpp;
    int padding;
    int pixelSize;
    bool redLow;
};

class FrameBufferTest : public ::testing::Test {
protected:
    void SetUp() override { SetLogFile(dir.file("log").c_str(), false); }
    void TearDown() override { SetLogFile("", false); }
    std::string log() const { return zuvtest::readFile(dir.file("log")); }
    static bool hasWarning(const std::string& text) {
        const std::list<std::string> w = WarningHolder::GetWarnings();
        return std::find(w.begin(), w.end(), text) != w.end();
    }
    zuvtest::TempDir dir;
};

// Every transition ends with the whole picture on the page on screen, at
// every depth, with and without padding and scaling; the sizes are not
// multiples of the blocks, bands and steps, so the clipping is exercised
// (an address-sanitised build catches any write past the pages).
TEST_F(FrameBufferTest, EveryTransitionEndsWithThePictureAtEveryDepth) {
    const Layout layouts[] = {
        { 16, 0, 1, false }, { 16, 6, 3, false }, { 16, 2, 1, true },   { 24, 0, 1, false },
        { 24, 5, 3, false }, { 32, 0, 3, false }, { 32, 12, 1, false },
    };
    for (const Layout& l : layouts) {
        Screen s = openScreen(screenConfig(101, 66, l.bpp, l.pixelSize), { l.padding, 2, 32, l.redLow });
        ASSERT_TRUE(s.ok) << l.bpp;
        FrameBuffer& fb = *s.fb;
        ASSERT_EQ(fb.LineLength(), fb.Width() * l.bpp / 8 + l.padding);
        for (int t = -2; t <= 14; ++t) {
            if (t == -1) {
                continue;
            }
            SCOPED_TRACE("bpp " + std::to_string(l.bpp) + " padding " + std::to_string(l.padding) + " pixel size " +
                         std::to_string(l.pixelSize) + " transition " + std::to_string(t));
            const std::vector<uint8_t> rgb = picture(fb.PixelsWide(), fb.PixelsHigh(), t + 3);
            const int shows = s.device->Shows();
            ASSERT_TRUE(drawAndWait(fb, rgb, t));
            EXPECT_EQ(pageDifferences(fb, fb.Page(), rgb, l.pixelSize, l.redLow), "");
            if (t == 0 || t == 14) {
                // At once, on the other page, which is then shown.
                EXPECT_EQ(s.device->Shows(), shows + 1);
                EXPECT_EQ(s.device->ShownPage(), fb.Page());
            } else {
                EXPECT_EQ(s.device->Shows(), shows) << "transitions draw on the page on screen";
            }
        }
    }
}

TEST_F(FrameBufferTest, ConfigurationGoldenCases) {
    Json::Value c = screenConfig(100, 64, 24, 3);
    c["TransitionType"] = "7";
    Screen s = openScreen(c);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.fb->PixelsWide(), 33);
    EXPECT_EQ(s.fb->Width(), 99);
    EXPECT_EQ(s.fb->PixelsHigh(), 21);
    EXPECT_EQ(s.fb->Height(), 63);
    EXPECT_EQ(s.fb->TransitionType(), 7);
    EXPECT_EQ(s.fb->Pages(), 2);

    // Without a depth the memory display gives its own.
    Json::Value d = screenConfig(8, 8, -1);
    d.removeMember("BitsPerPixel");
    Screen own = openScreen(d, { 0, 2, 32, false });
    ASSERT_TRUE(own.ok);
    EXPECT_EQ(own.fb->BitsPerPixel(), 32);
}

// The configured transition (-1) is the one each step of the drawing shows:
// after the first step only the first lines of the transition have changed.
TEST_F(FrameBufferTest, TransitionsRevealTheirFirstLinesFirst) {
    struct Case {
        int transition;
        std::vector<int> lines; // page lines showing the picture after step 1
        int pictureShift;       // picture line = page line + shift
    };
    const int h = 64;
    const Case cases[] = {
        { IMAGE_TRANSITION_SLIDE_UP, { 60, 61, 62, 63 }, -60 },
        { IMAGE_TRANSITION_SLIDE_DOWN, { 0, 1, 2, 3 }, 60 },
        { IMAGE_TRANSITION_WIPE_UP, { 60, 61, 62, 63 }, 0 },
        { IMAGE_TRANSITION_WIPE_DOWN, { 0, 1, 2, 3 }, 0 },
        { IMAGE_TRANSITION_WIPE_TO_H_CENTER, { 0, 1, 2, 3, 60, 61, 62, 63 }, 0 },
        { IMAGE_TRANSITION_WIPE_FROM_H_CENTER, { 30, 31, 32, 33 }, 0 },
        { IMAGE_TRANSITION_HORZ_BLINDS_OPEN, { 30, 31, 62, 63 }, 0 },
        { IMAGE_TRANSITION_HORZ_BLINDS_CLOSE, { 0, 1, 32, 33 }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transition);
        Json::Value config = screenConfig(40, h, 24);
        config["TransitionType"] = std::to_string(c.transition);
        std::vector<std::vector<uint8_t>> firstStep;
        FrameBuffer* current = nullptr;
        Screen s = openScreen(config, {}, [&](int64_t) {
            if (firstStep.empty()) {
                const uint8_t* page = current->PageAddress(current->Page());
                firstStep.emplace_back(page, page + current->PageSize());
            }
        });
        ASSERT_TRUE(s.ok);
        current = s.fb.get();
        const std::vector<uint8_t> rgb = picture(40, h);
        ASSERT_TRUE(drawAndWait(*s.fb, rgb, IMAGE_TRANSITION_CONFIGURED));
        ASSERT_EQ(firstStep.size(), 1u);
        // The finished page, line by line, is what the step must show.
        const uint8_t* done = s.fb->PageAddress(s.fb->Page());
        const size_t line = s.fb->LineLength();
        for (int y = 0; y < h; ++y) {
            const bool shown = std::find(c.lines.begin(), c.lines.end(), y) != c.lines.end();
            const uint8_t* step = firstStep[0].data() + y * line;
            if (shown) {
                EXPECT_EQ(memcmp(step, done + (y + c.pictureShift) * line, line), 0) << "line " << y;
            } else {
                EXPECT_TRUE(std::all_of(step, step + line, [](uint8_t b) { return b == 0; })) << "line " << y;
            }
        }
    }
}

// 100 x 64 holds 4 x 3 blocks of 32 x 32 (the last row and column clipped):
// twelve steps, each one block.
TEST_F(FrameBufferTest, MosaicDrawsEachBlockOnce) {
    std::vector<int64_t> pauses;
    Json::Value config = screenConfig(100, 64, 16);
    Screen s = openScreen(config, {}, [&](int64_t us) { pauses.push_back(us); });
    ASSERT_TRUE(s.ok);
    const std::vector<uint8_t> rgb = picture(100, 64);
    ASSERT_TRUE(drawAndWait(*s.fb, rgb, IMAGE_TRANSITION_MOSAIC));
    EXPECT_EQ(pauses, std::vector<int64_t>(12, 800000 / 12));
    EXPECT_EQ(pageDifferences(*s.fb, s.fb->Page(), rgb, 1, false), "");

    // A screen of one block has no other to choose from.
    Screen small = openScreen(screenConfig(20, 10, 24));
    ASSERT_TRUE(small.ok);
    const std::vector<uint8_t> tiny = picture(20, 10);
    ASSERT_TRUE(drawAndWait(*small.fb, tiny, IMAGE_TRANSITION_MOSAIC));
    EXPECT_EQ(pageDifferences(*small.fb, small.fb->Page(), tiny, 1, false), "");
}

// A device that can give one page only: the drawing goes into the page on
// screen, with no flip, after the double-buffering warning.
TEST_F(FrameBufferTest, SinglePageFallback) {
    Screen s = openScreen(screenConfig(30, 20, 32), { 4, 1, 32, false });
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.fb->Pages(), 1);
    EXPECT_NE(log().find("Unable to allocate enough memory for double buffering, using single buffered framebuffer"),
              std::string::npos);
    for (int t : { 0, 5 }) {
        const std::vector<uint8_t> rgb = picture(30, 20, t);
        ASSERT_TRUE(drawAndWait(*s.fb, rgb, t));
        EXPECT_EQ(s.fb->Page(), 0);
        EXPECT_EQ(pageDifferences(*s.fb, 0, rgb, 1, false), "");
    }
    EXPECT_EQ(s.device->Shows(), 0);
}

// A 16x8 screen whose first picture's transition pauses until released,
// with the second picture copied in while it is paused.
struct PausedDrawing {
    std::atomic<bool> release{ false };
    std::atomic<bool> paused{ false };
    Screen s = openScreen(screenConfig(16, 8, 24), {}, [this](int64_t) {
        paused = true;
        waitFor([&] { return release.load(); });
    });
    const std::vector<uint8_t> first = picture(16, 8, 1);
    const std::vector<uint8_t> second = picture(16, 8, 2);

    bool startFirstAndCopySecond() {
        s.fb->FBCopyData(first.data(), 0);
        s.fb->FBStartDraw(IMAGE_TRANSITION_WIPE_DOWN);
        if (!waitFor([&] { return paused.load(); })) {
            return false;
        }
        s.fb->FBCopyData(second.data(), 0);
        return true;
    }
};

// A picture that comes while another is drawn is drawn after it.
TEST_F(FrameBufferTest, PictureArrivingDuringADrawingIsDrawnNext) {
    PausedDrawing d;
    ASSERT_TRUE(d.s.ok);
    ASSERT_TRUE(d.startFirstAndCopySecond());
    Screen& s = d.s;
    const std::vector<uint8_t>& second = d.second;
    std::atomic<bool>& release = d.release;
    s.fb->FBStartDraw(IMAGE_TRANSITION_NONE);
    release = true;
    ASSERT_TRUE(waitFor([&] { return !s.fb->Busy(); }));
    EXPECT_EQ(pageDifferences(*s.fb, s.fb->Page(), second, 1, false), "");
}

// A picture copied while another is drawn waits for its own start: the
// draw loop coming round between the copy and the start must not draw it
// with the previous picture's transition.
TEST_F(FrameBufferTest, APictureCopiedDuringADrawingIsDrawnWithTheTransitionItIsStartedWith) {
    PausedDrawing d;
    ASSERT_TRUE(d.s.ok);
    ASSERT_TRUE(d.startFirstAndCopySecond());
    Screen& s = d.s;
    const std::vector<uint8_t>& second = d.second;
    std::atomic<bool>& release = d.release;
    release = true;
    ASSERT_TRUE(waitFor([&] { return !s.fb->Busy(); }));
    const int shows = s.device->Shows();
    s.fb->FBStartDraw(IMAGE_TRANSITION_NONE);
    ASSERT_TRUE(waitFor([&] { return !s.fb->Busy(); }));
    // At once: on the other page, which is then shown.
    EXPECT_EQ(s.device->Shows(), shows + 1);
    EXPECT_EQ(pageDifferences(*s.fb, s.fb->Page(), second, 1, false), "");
}

// A memory display whose vertical syncs come when the test gives them: the
// sync loop waits in WaitForVSync until then.
class GatedSyncDisplay : public MemoryDisplayDevice {
public:
    using MemoryDisplayDevice::MemoryDisplayDevice;
    void WaitForVSync() override {
        std::unique_lock<std::mutex> lk(m_lock);
        ++m_waits;
        m_changed.notify_all();
        m_changed.wait(lk, [this] { return m_given > 0 || m_free; });
        if (m_given > 0) {
            --m_given;
        }
    }
    void GiveSync() {
        std::lock_guard<std::mutex> lk(m_lock);
        ++m_given;
        m_changed.notify_all();
    }
    // Every later sync comes at once (so the frame buffer can stop).
    void RunFree() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_free = true;
        m_changed.notify_all();
    }
    // Waits until the loop has come to its n-th sync and waits there.
    bool WaitingForSync(int n) {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_changed.wait_for(lk, std::chrono::seconds(20), [&] { return m_waits >= n && m_given == 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_waits = 0;
    int m_given = 0;
    bool m_free = false;
};

// With "AutoSync" each picture is drawn whole into the page that is not on
// screen and shown at the next vertical sync, not before; the page on
// screen is never written. At 16 bits the pictures are converted sparsely,
// yet each page gets the whole picture.
TEST_F(FrameBufferTest, AutoSyncShowsEachPictureAtTheNextVerticalSync) {
    const Layout layouts[] = { { 16, 2, 1, false }, { 32, 4, 2, false } };
    for (const Layout& l : layouts) {
        SCOPED_TRACE("bpp " + std::to_string(l.bpp));
        Json::Value config = screenConfig(37, 21, l.bpp, l.pixelSize);
        config["AutoSync"] = true;
        config["TransitionType"] = "5";
        config["Device"] = uniqueDevice("sync");
        auto fb = std::make_unique<FrameBuffer>();
        auto owned = std::make_unique<GatedSyncDisplay>(MemoryDisplayDevice::Options{ l.padding, 2, 32, l.redLow });
        GatedSyncDisplay* display = owned.get();
        fb->UseDevice(std::move(owned));
        fb->SetPause([](int64_t) {});
        ASSERT_TRUE(fb->FBInit(config));
        struct Stop {
            GatedSyncDisplay* display;
            std::unique_ptr<FrameBuffer>& fb;
            ~Stop() {
                display->RunFree();
                fb.reset();
            }
        } stop{ display, fb };

        int syncs = 0;
        int onScreen = 0;
        std::vector<uint8_t> previous;
        for (int salt : { 1, 2, 3 }) {
            SCOPED_TRACE("picture " + std::to_string(salt));
            const std::vector<uint8_t> rgb = picture(fb->PixelsWide(), fb->PixelsHigh(), salt);
            fb->FBCopyData(rgb.data(), 0);
            fb->FBStartDraw(IMAGE_TRANSITION_CONFIGURED);
            ASSERT_TRUE(display->WaitingForSync(++syncs));
            const int back = 1 - onScreen;
            // Drawn, whole and at once, but not yet shown.
            EXPECT_EQ(pageDifferences(*fb, back, rgb, l.pixelSize, l.redLow), "");
            EXPECT_EQ(display->Shows(), salt - 1);
            if (!previous.empty()) {
                EXPECT_EQ(pageDifferences(*fb, onScreen, previous, l.pixelSize, l.redLow), "")
                    << "the page on screen was written";
            }
            display->GiveSync();
            ASSERT_TRUE(waitFor([&] { return display->Shows() == salt; }, std::chrono::seconds(20)));
            EXPECT_EQ(display->ShownPage(), back);
            onScreen = back;
            previous = rgb;
        }
    }
}

// "AutoSync" on a screen of one page has no page to flip to: the pictures
// are drawn as without it, into the one page.
TEST_F(FrameBufferTest, AutoSyncWithOnePageDrawsAsWithoutIt) {
    struct Case {
        std::string name;
        int configuredPages;
        int devicePages;
    };
    const Case cases[] = { { "one page configured", 1, 2 }, { "one page on the device", 2, 1 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value config = screenConfig(30, 20, 24);
        config["AutoSync"] = true;
        config["Pages"] = c.configuredPages;
        Screen s = openScreen(config, { 0, c.devicePages, 32, false });
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.fb->Pages(), 1);
        EXPECT_NE(log().find("AutoSync needs two pages"), std::string::npos);
        const std::vector<uint8_t> rgb = picture(30, 20, c.configuredPages);
        ASSERT_TRUE(drawAndWait(*s.fb, rgb, IMAGE_TRANSITION_NONE));
        EXPECT_EQ(pageDifferences(*s.fb, 0, rgb, 1, false), "");
    }
}

// Devices that cannot be used: each gives its error, the frame buffer does
// not start, and the owner hears of it through the warning.
TEST_F(FrameBufferTest, UnusableDevicesFailWithAReason) {
    const std::string devDir = dir.path() + "/dev";
    std::filesystem::create_directories(devDir);
    zuvtest::writeFile(devDir + "/fb5", "not a frame buffer");
    SetSetting("framebufferControlSocketPath", devDir);
    const std::string busy = uniqueDevice("busy");
    Screen holder = openScreen(json(R"({"Width": 8, "Height": 8, "Device": ")" + busy + R"("})"));
    ASSERT_TRUE(holder.ok);

    struct Case {
        std::string config;
        std::string error;
        std::string warning;
    };
    const Case cases[] = {
        { R"({"Width": 8, "Height": 8, "Device": "fb9"})", "Error opening FrameBuffer device: " + devDir + "/fb9",
          "Could not initialize framebuffer for fb9" },
        { R"({"Width": 8, "Height": 8, "Device": "fb5"})",
          "Error getting FrameBuffer info for device: " + devDir + "/fb5", "Could not initialize framebuffer for fb5" },
        { R"({"Width": 8, "Height": 8, "Device": "memory-deep", "BitsPerPixel": 8})", "Do not know how to handle 8 BPP",
          "Could not initialize framebuffer for memory-deep" },
        { R"({"Width": 8, "Height": 8, "Device": ")" + busy + R"("})", busy + " is busy",
          "Could not initialize framebuffer for " + busy },
        { R"({"Width": 0, "Height": 8, "Device": "memory-flat"})", "needs a size",
          "Could not initialize framebuffer for memory-flat" },
        { R"({"Width": 8, "Height": 8, "Device": "x11"})",
          "X11 FrameBuffer configured, but ZUV is not compiled with X11 support",
          "X11 FrameBuffer configured, but ZUV is not compiled with X11 support" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        FrameBuffer fb;
        EXPECT_FALSE(fb.FBInit(json(c.config)));
        EXPECT_EQ(fb.Display(), nullptr);
        EXPECT_EQ(fb.PageAddress(0), nullptr);
        EXPECT_NE(log().find(c.error), std::string::npos) << log();
        EXPECT_TRUE(hasWarning(c.warning));
        // Nothing to draw on: the calls do nothing.
        const std::vector<uint8_t> rgb = picture(8, 8);
        fb.FBCopyData(rgb.data(), 0);
        fb.FBStartDraw(IMAGE_TRANSITION_NONE);
    }
    SetSetting("framebufferControlSocketPath", "/dev");
}

// The setting turns every named device into a memory display.
TEST_F(FrameBufferTest, SettingMakesDevicesMemoryDisplays) {
    SetSetting("framebufferMemoryDevice", "1");
    FrameBuffer fb;
    const bool ok =
        fb.FBInit(json(R"({"Width": 8, "Height": 4, "Device": "fb0-)" + std::to_string(getpid()) + R"("})"));
    SetSetting("framebufferMemoryDevice", "0");
    ASSERT_TRUE(ok);
    EXPECT_NE(dynamic_cast<MemoryDisplayDevice*>(fb.Display()), nullptr);
    EXPECT_EQ(fb.BitsPerPixel(), 32);
}

} // namespace
