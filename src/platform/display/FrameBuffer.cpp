/*
 * Turns RGB pictures into the pixels of a display device and brings them on screen, with a
 * transition if one is set. FBInit reads the configuration, opens the device and starts the draw
 * thread; after that FBCopyData converts a picture into outputBuffer and FBStartDraw wakes the
 * thread, which copies the buffer to a page in DrawLoop or, with AutoSync, in SyncLoop. The mutex
 * lock guards the pages, bufferLock the output buffer, and wakeLock the wake-up state and the
 * random seed; lock is taken before either of the others. The destructor joins the thread before
 * it releases the device.
 */
#include "FrameBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <xf86drm.h>

#include "DrmDisplayDevice.h"
#include "JsonFieldReader.h"
#include "LinuxFrameBufferDevice.h"
#include "MemoryDisplayDevice.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

FrameBuffer::FrameBuffer() : seed((unsigned int)time(nullptr)) {
    LogDebug(VB_CHANNELOUT, "FrameBuffer::FrameBuffer()\n");
}

FrameBuffer::~FrameBuffer() {
    {
        // running changes under wakeLock so that the draw thread cannot miss the notification
        // between testing its condition and going to sleep.
        std::lock_guard<std::mutex> lk(wakeLock);
        running = false;
    }
    wakeUp.notify_all();
    if (drawThread.joinable()) {
        drawThread.join();
    }
    ReleaseDevice();
}

// Has to come before FBInit: OpenDevice prefers a device that is already set to its own choice,
// and drops it without a fallback if it does not open.
void FrameBuffer::UseDevice(std::unique_ptr<DisplayDevice> dev) {
    display = std::move(dev);
}

// Replaces the timed wait between transition steps; the function receives microseconds.
void FrameBuffer::SetPause(std::function<void(int64_t)> p) {
    pause = std::move(p);
}

const uint8_t* FrameBuffer::PageAddress(int index) const noexcept {
    return index >= 0 && index < pages ? pageAddress[index] : nullptr;
}

bool FrameBuffer::FBInit(const Json::Value& config) {
    JsonFieldReader reader(config);
    name = reader.getString("Name");
    x = reader.getInt("X");
    y = reader.getInt("Y");
    width = reader.getInt("Width", 0, 0);
    height = reader.getInt("Height", 0, 0);
    pixelSize = reader.getInt("PixelSize", 1);
    if (pixelSize < 1) {
        pixelSize = 1;
    }
    device = reader.getString("Device");
    // Stored as text by the configuration pages; a number is taken too.
    if (config.isObject() && config.isMember("TransitionType")) {
        const Json::Value& t = config["TransitionType"];
        // Read past the reader, so a value of another type becomes 0 instead of failing the
        // configuration. Text that does not start with a number gives 0 as well.
        transitionType = t.isIntegral() ? t.asInt() : (t.isString() ? atoi(t.asString().c_str()) : 0);
    }
    pages = reader.getInt("Pages", 2);
    // Only two page addresses exist.
    pages = std::clamp(pages, 1, 2);
    bitsPerPixel = reader.getInt("BitsPerPixel", -1);
    autoSync = reader.getBool("AutoSync", false);
    if (!reader.ok()) {
        LogErr(VB_CHANNELOUT, "Bad FrameBuffer configuration for %s: %s\n", device.c_str(), reader.error().c_str());
        return false;
    }
    // The size is rounded down to whole scaled pixels: a width of 100 with a pixel size of 3 gives
    // 33 pixels and a width of 99.
    pixelsWide = width / pixelSize;
    width = pixelsWide * pixelSize;
    pixelsHigh = height / pixelSize;
    height = pixelsHigh * pixelSize;

    if (device == "x11") {
        const std::string text = "X11 FrameBuffer configured, but ZUV is not compiled with X11 support";
        WarningHolder::AddWarning(text);
        LogErr(VB_CHANNELOUT, "%s\n", text.c_str());
        return false;
    }
    LogDebug(VB_CHANNELOUT, "Using FrameBuffer device %s\n", device.c_str());
    if (!OpenDevice()) {
        WarningHolder::AddWarning("Could not initialize framebuffer for " + device);
        return false;
    }
    // Tested after OpenDevice, which clears autoSync for a device with one page. The two flags
    // start at zero and must exist before the thread starts, because SyncLoop reads them in its
    // first wait.
    if (autoSync) {
        readyFlags = std::make_unique<std::atomic<uint8_t>[]>(2);
    }
    try {
        // Laid out like a device page, with the same line length and depth, so the draw methods
        // can copy bytes without converting.
        outputBuffer.assign(pageSize, 0);
        if (bitsPerPixel == 16) {
            // Holds the last picture as RGB, three bytes per unscaled pixel. It starts black, as
            // outputBuffer does, so the first comparison in FBCopyData is already right.
            lastFrame.assign((size_t)pixelsWide * pixelsHigh * 3, 0);
        }
    } catch (const std::bad_alloc&) {
        LogErr(VB_CHANNELOUT, "Error, unable to allocate outputBuffer buffer\n");
        ReleaseDevice();
        return false;
    }
    LogDebug(VB_CHANNELOUT, "Initialized %s frame buffer at %dx%d resolution.\n", device.c_str(), width, height);
    if (autoSync && transitionType != IMAGE_TRANSITION_NONE) {
        LogInfo(VB_CHANNELOUT,
                "%s: with AutoSync each picture is shown whole at the vertical sync; TransitionType %d is not drawn\n",
                device.c_str(), transitionType);
    }
    Dump();
    // Set before the thread starts; otherwise its loop could find running false and end at once.
    running = true;
    drawThread = std::thread([this] {
        SetThreadName("ZUV-FBDrawLoop");
        DrawLoop();
    });
    return true;
}

// Chooses and opens the device, then takes over its real geometry. On failure display is reset, so
// no half-opened device is left behind.
bool FrameBuffer::OpenDevice() {
    DisplayRequest request;
    request.device = device;
    request.width = width;
    request.height = height;
    request.bitsPerPixel = bitsPerPixel;
    request.pages = pages;
    surface = DisplaySurface{};
    bool opened = false;
    if (display) {
        opened = display->Open(request, surface);
    } else if (device.rfind("memory", 0) == 0 || getSettingInt("framebufferMemoryDevice", 0) != 0) {
        display = std::make_unique<MemoryDisplayDevice>();
        opened = display->Open(request, surface);
    } else {
        if (drmAvailable()) {
            display = std::make_unique<DrmDisplayDevice>();
            opened = display->Open(request, surface);
        }
        if (!opened) {
            // Replacing display destroys the DRM device, which closes its card, before the
            // frame-buffer device is opened.
            display = std::make_unique<LinuxFrameBufferDevice>();
            opened = display->Open(request, surface);
        }
    }
    if (!opened) {
        display.reset();
        return false;
    }
    // The configured depth was a request; from here on the device's own depth counts.
    bitsPerPixel = surface.bitsPerPixel;
    const int bytes = bitsPerPixel / 8;
    // Whatever a device answers, nothing is drawn outside its pages.
    if ((bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32) || surface.pages < 1 || surface.pages > 2 ||
        surface.width <= 0 || surface.height <= 0 || surface.lineLength < surface.width * bytes ||
        surface.pageSize < (size_t)surface.lineLength * surface.height || !surface.pageAddress[0] ||
        (surface.pages == 2 && !surface.pageAddress[1])) {
        LogErr(VB_CHANNELOUT, "Do not know how to handle %d BPP\n", bitsPerPixel);
        display.reset();
        return false;
    }
    if (autoSync && surface.pages < 2) {
        // The sync loop flips between two pages; with one, pictures are
        // drawn as without it.
        LogWarn(VB_CHANNELOUT, "AutoSync needs two pages; %s has one, so pictures are drawn without it\n",
                device.c_str());
        autoSync = false;
    }
    if (width == 0 || height == 0) {
        // Not configured: the device's screen.
        pixelsWide = surface.width / pixelSize;
        pixelsHigh = surface.height / pixelSize;
        width = pixelsWide * pixelSize;
        height = pixelsHigh * pixelSize;
    }
    pages = surface.pages;
    page = 0;
    secondPage = 0;
    lineLength = surface.lineLength;
    linePadding = lineLength - width * bytes;
    pageSize = surface.pageSize;
    totalSize = pageSize * pages;
    pageAddress[0] = surface.pageAddress[0];
    pageAddress[1] = pages > 1 ? surface.pageAddress[1] : nullptr;
    // The picture may be larger or smaller than the screen, so drawing is limited to what both
    // have: a width of 2000 on a 1920 screen draws 1920 columns.
    drawWidth = std::min(width, surface.width);
    drawHeight = std::min(height, surface.height);
    if (bitsPerPixel == 16) {
        LogExcess(VB_CHANNELOUT, "Generating RGB565Map for Bitfield offset info:\n");
        LogExcess(VB_CHANNELOUT, " R: %d (%d bits)\n", surface.red.offset, surface.red.length);
        LogExcess(VB_CHANNELOUT, " G: %d (%d bits)\n", surface.green.offset, surface.green.length);
        LogExcess(VB_CHANNELOUT, " B: %d (%d bits)\n", surface.blue.offset, surface.blue.length);
        auto shift = [](uint32_t v, int count) -> uint32_t { return count >= 0 ? v << count : v >> -count; };
        // Each shift is counted from the far end of the 16 bits. With red at offset 11, green at 5
        // and blue at 0, of 5, 6 and 5 bits, red gets 16 - 0 - 5 = 11, green 16 - 5 - 6 = 5 and
        // blue 16 - 11 - 5 = 0.
        const int rShift = 16 - surface.blue.offset - surface.blue.length;
        const int gShift = 16 - surface.green.offset - surface.green.length;
        const int bShift = 16 - surface.red.offset - surface.red.length;
        // One entry for each 5-6-5 colour, 65536 in all, so that FBCopyData converts a pixel with
        // a single lookup.
        rgb565Map.resize(32 * 64 * 32);
        for (uint32_t r = 0; r < 32; ++r) {
            for (uint32_t g = 0; g < 64; ++g) {
                for (uint32_t b = 0; b < 32; ++b) {
                    rgb565Map[(r * 64 + g) * 32 + b] =
                        (uint16_t)(shift(r, rShift) | shift(g, gShift) | shift(b, bShift));
                }
            }
        }
    }
    return true;
}

void FrameBuffer::ReleaseDevice() {
    if (display) {
        // Needs the page addresses, so it runs before the device goes. The addresses are nulled
        // afterwards, which turns later copies and clears into no-ops.
        ClearAllPages();
    }
    display.reset();
    pageAddress[0] = pageAddress[1] = nullptr;
}

void FrameBuffer::Dump() {
    LogDebug(VB_CHANNELOUT, "Device         : %s\n", device.c_str());
    LogDebug(VB_CHANNELOUT, "Width          : %d\n", width);
    LogDebug(VB_CHANNELOUT, "Height         : %d\n", height);
    LogDebug(VB_CHANNELOUT, "PixelSize      : %d\n", pixelSize);
    LogDebug(VB_CHANNELOUT, "Pixels Wide    : %d\n", pixelsWide);
    LogDebug(VB_CHANNELOUT, "Pixels High    : %d\n", pixelsHigh);
    LogDebug(VB_CHANNELOUT, "bpp            : %d\n", bitsPerPixel);
    LogDebug(VB_CHANNELOUT, "Transition Type: %d\n", transitionType);
}

// Converts a picture of pixelsWide * pixelsHigh RGB triples, each enlarged to a square of
// pixelSize. It goes to outputBuffer, or with direct set straight to the current page.
void FrameBuffer::FBCopyData(const uint8_t* rgb, int direct) {
    if (!pageAddress[0] || !rgb) {
        return;
    }
    // A direct copy writes to a page and so has to wait for a running transition. A buffered one
    // takes bufferLock alone and can store the next picture meanwhile.
    std::unique_lock<std::mutex> pageLock(lock, std::defer_lock);
    if (direct) {
        pageLock.lock();
    }
    std::lock_guard<std::mutex> lk(bufferLock);
    uint8_t* dst = direct ? pageAddress[page.load()] : outputBuffer.data();
    const int bytes = bitsPerPixel / 8;
    // At 16 bits, pixels equal to the last picture's are skipped in outputBuffer, which still
    // holds them. This cannot be done for a page, whose content may differ.
    const bool sparse = bitsPerPixel == 16 && !direct;
    for (int py = 0; py < pixelsHigh; ++py) {
        const int line = py * pixelSize;
        if (line >= drawHeight) {
            break;
        }
        uint8_t* row = dst + (size_t)line * lineLength;
        const uint8_t* src = rgb + (size_t)py * pixelsWide * 3;
        for (int px = 0; px < pixelsWide; ++px, src += 3) {
            const int col = px * pixelSize;
            if (col >= drawWidth) {
                break;
            }
            // The last square can be cut by the screen's edge: with a pixel size of 3 and 100
            // columns, the one at column 99 is 1 wide.
            const int count = std::min(pixelSize, drawWidth - col);
            uint8_t* out = row + (size_t)col * bytes;
            if (bitsPerPixel == 16) {
                const size_t at = ((size_t)py * pixelsWide + px) * 3;
                if (sparse && memcmp(&lastFrame[at], src, 3) == 0) {
                    continue;
                }
                // Keeps the top 5, 6 and 5 bits of the colours. RGB 255, 128, 0 becomes 31, 32, 0
                // and so entry (31 * 64 + 32) * 32 + 0 = 64512.
                const uint16_t value = rgb565Map[((src[0] >> 3) * 64 + (src[1] >> 2)) * 32 + (src[2] >> 3)];
                for (int k = 0; k < count; ++k, out += 2) {
                    memcpy(out, &value, 2);
                }
            } else {
                for (int k = 0; k < count; ++k, out += bytes) {
                    // The bytes go out as blue, green, red. At 32 bits the fourth byte is left as
                    // it was.
                    out[0] = src[2];
                    out[1] = src[1];
                    out[2] = src[0];
                }
            }
        }
        // Scaled lines are copies of the first.
        const int last = std::min(line + pixelSize, drawHeight);
        for (int l = line + 1; l < last; ++l) {
            memcpy(dst + (size_t)l * lineLength, row, (size_t)drawWidth * bytes);
        }
    }
    if (sparse) {
        // Direct copies do not come here, because they leave outputBuffer as it was.
        memcpy(lastFrame.data(), rgb, lastFrame.size());
    }
}

void FrameBuffer::FBStartDraw(ImageTransitionType transition) {
    {
        std::lock_guard<std::mutex> lk(wakeLock);
        int t = transition;
        // Resolved first, because the configured type may itself be the random one, which the next
        // test then replaces by a number from 1 to 13.
        if (t == IMAGE_TRANSITION_CONFIGURED) {
            t = transitionType;
        }
        if (t == IMAGE_TRANSITION_RANDOM) {
            t = rand_r(&seed) % 13 + 1;
        }
        nextTransition = t;
        // Set with the transition, not by the copy: a draw loop that came
        // round between the copy and the start drew the picture with the
        // previous picture's transition.
        newData = true;
    }
    wakeUp.notify_all();
}

// The seed is shared with FBStartDraw, which runs on the caller's thread, hence wakeLock. It must
// not be held already, as the mutex is not recursive.
int FrameBuffer::RandomLocked(int modulo) {
    std::lock_guard<std::mutex> lk(wakeLock);
    return rand_r(&seed) % modulo;
}

void FrameBuffer::NextPage(bool second) {
    if (pages > 1) {
        if (second) {
            secondPage = (secondPage + 1) % pages;
        } else {
            page = (page.load() + 1) % pages;
        }
    }
}

void FrameBuffer::SyncDisplay(bool flip) {
    // With one page there is nothing to switch: what was copied is already on the visible page.
    if (device == "x11" || !display || !flip || pages == 1) {
        return;
    }
    display->ShowPage(page.load(), false);
}

void FrameBuffer::CopyRect(int dstX, int dstY, int srcX, int srcY, int w, int h) {
    CopyRectInto(page.load(), dstX, dstY, srcX, srcY, w, h);
}

// Copies from outputBuffer to the page target, which must be a valid index. lock must already be
// held, since it is not taken here.
void FrameBuffer::CopyRectInto(int target, int dstX, int dstY, int srcX, int srcY, int w, int h) {
    // Clipped on both sides to the area the picture covers.
    if (dstX < 0) {
        // Cutting one side moves the other along, so the picture stays aligned: dstX -5, srcX 0
        // and w 20 become dstX 0, srcX 5 and w 15.
        w += dstX;
        srcX -= dstX;
        dstX = 0;
    }
    if (srcX < 0) {
        w += srcX;
        dstX -= srcX;
        srcX = 0;
    }
    if (dstY < 0) {
        h += dstY;
        srcY -= dstY;
        dstY = 0;
    }
    if (srcY < 0) {
        h += srcY;
        dstY -= srcY;
        srcY = 0;
    }
    w = std::min({ w, drawWidth - dstX, drawWidth - srcX });
    h = std::min({ h, drawHeight - dstY, drawHeight - srcY });
    if (w <= 0 || h <= 0) {
        return;
    }
    const int bytes = bitsPerPixel / 8;
    uint8_t* dst = pageAddress[target];
    // Held for one copy, not for a whole transition, so FBCopyData can get in between two steps.
    std::lock_guard<std::mutex> lk(bufferLock);
    for (int l = 0; l < h; ++l) {
        memcpy(dst + (size_t)(dstY + l) * lineLength + (size_t)dstX * bytes,
               outputBuffer.data() + (size_t)(srcY + l) * lineLength + (size_t)srcX * bytes, (size_t)w * bytes);
    }
}

void FrameBuffer::DrawSquare(int dx, int dy, int w, int h, int srcX, int srcY) {
    if (!pageAddress[0]) {
        return;
    }
    std::lock_guard<std::mutex> lk(lock);
    // A source coordinate of -1 stands for the same position as the destination, separately for x
    // and y.
    CopyRect(dx, dy, srcX == -1 ? dx : srcX, srcY == -1 ? dy : srcY, w, h);
}

void FrameBuffer::Clear() {
    if (!pageAddress[0]) {
        return;
    }
    std::lock_guard<std::mutex> lk(lock);
    memset(pageAddress[page.load()], 0, pageSize);
}

void FrameBuffer::ClearAllPages() {
    if (!pageAddress[0]) {
        return;
    }
    std::lock_guard<std::mutex> lk(lock);
    for (int i = 0; i < pages; ++i) {
        memset(pageAddress[i], 0, pageSize);
    }
}

void FrameBuffer::Pause(int64_t us) {
    if (pause) {
        pause(us);
        return;
    }
    std::unique_lock<std::mutex> lk(wakeLock);
    // The condition tests just running, so a new picture's notification does not shorten the step,
    // while the destructor ends it at once.
    wakeUp.wait_for(lk, std::chrono::microseconds(us), [this] { return !running.load(); });
}

void FrameBuffer::DrawLoop() {
    if (autoSync && device != "x11") {
        SyncLoop();
        return;
    }
    while (running) {
        int transition;
        {
            std::unique_lock<std::mutex> lk(wakeLock);
            wakeUp.wait(lk, [this] { return newData.load() || !running.load(); });
            if (!running) {
                break;
            }
            // Taken before drawing, so a picture that comes during the
            // drawing is drawn after it.
            drawing = true;
            // Cleared after drawing is set, so there is no moment when a picture just taken shows
            // in neither flag. As newData is a flag and not a count, pictures that come during a
            // drawing are merged into one, the latest.
            newData = false;
            transition = nextTransition;
        }
        Draw(transition);
        drawing = false;
    }
}

// Each new picture is drawn whole into the page that is not on screen and
// marked ready there; the next vertical sync shows it. The page on screen is
// never written, so nothing tears; transitions are not drawn.
void FrameBuffer::SyncLoop() {
    if (pages == 1) {
        return;
    }
    // The device shows page 0 once open.
    int onScreen = 0;
    while (running) {
        bool draw = false;
        {
            std::unique_lock<std::mutex> lk(wakeLock);
            // A ready page goes on at the next sync; otherwise there is
            // nothing to do until a picture comes.
            wakeUp.wait(lk, [this] { return newData.load() || !running.load() || readyFlags[0] || readyFlags[1]; });
            if (!running) {
                break;
            }
            if (newData) {
                drawing = true;
                newData = false;
                draw = true;
            }
        }
        if (draw) {
            const int back = (onScreen + 1) % pages;
            {
                std::lock_guard<std::mutex> lk(lock);
                CopyRectInto(back, 0, 0, 0, 0, drawWidth, drawHeight);
            }
            readyFlags[back] = 1;
            drawing = false;
        }
        // Waits after the drawing is done, so that the page switch follows directly on the sync.
        display->WaitForVSync();
        // page names the off-screen page except at the start, hence the two tests. The first
        // picture goes to page 1 while page is 0, so the second test finds it, and page stays 0;
        // the second picture goes to page 0 and the first test finds it.
        const int current = page.load();
        int shown = -1;
        if (readyFlags[current]) {
            shown = current;
        } else {
            const int next = (current + 1) % pages;
            if (readyFlags[next]) {
                shown = next;
            }
        }
        if (shown >= 0) {
            display->ShowPage(shown, true);
            readyFlags[shown] = 0;
            onScreen = shown;
            page = (shown + 1) % pages;
        }
    }
}

void FrameBuffer::Draw(int transition) {
    switch (transition) {
    case IMAGE_TRANSITION_SLIDE_UP:
        FBDrawSlideUp();
        break;
    case IMAGE_TRANSITION_SLIDE_DOWN:
        FBDrawSlideDown();
        break;
    case IMAGE_TRANSITION_SLIDE_LEFT:
        FBDrawSlideLeft();
        break;
    case IMAGE_TRANSITION_SLIDE_RIGHT:
        FBDrawSlideRight();
        break;
    case IMAGE_TRANSITION_WIPE_UP:
        FBDrawWipeUp();
        break;
    case IMAGE_TRANSITION_WIPE_DOWN:
        FBDrawWipeDown();
        break;
    case IMAGE_TRANSITION_WIPE_LEFT:
        FBDrawWipeLeft();
        break;
    case IMAGE_TRANSITION_WIPE_RIGHT:
        FBDrawWipeRight();
        break;
    case IMAGE_TRANSITION_WIPE_TO_H_CENTER:
        FBDrawWipeToHCenter();
        break;
    case IMAGE_TRANSITION_WIPE_FROM_H_CENTER:
        FBDrawWipeFromHCenter();
        break;
    case IMAGE_TRANSITION_HORZ_BLINDS_OPEN:
        FBDrawHorzBlindsOpen();
        break;
    case IMAGE_TRANSITION_HORZ_BLINDS_CLOSE:
        FBDrawHorzBlindsClose();
        break;
    case IMAGE_TRANSITION_MOSAIC:
        FBDrawMosaic();
        break;
    default:
        // Numbers without a case of their own, as a configuration can hold, also end here.
        FBDrawNormal();
        break;
    }
}

void FrameBuffer::FBDrawNormal() {
    std::lock_guard<std::mutex> lk(lock);
    // Turned before copying, so with two pages the picture is built off screen and then shown
    // whole. The transitions below do not turn the page and draw on the visible one.
    NextPage(false);
    CopyLines(0, 0, drawHeight);
    SyncDisplay(true);
}

namespace {

int lineStep(int h) {
    // A height of 480 moves 4 lines at a time; 90 or 45 moves 2.
    return h % 4 == 0 ? 4 : 2;
}

} // namespace

// The slides end with the whole picture in place even when the size is not
// a multiple of their step.
void FrameBuffer::FBDrawSlideUp() {
    std::lock_guard<std::mutex> lk(lock);
    const int h = drawHeight;
    const int s = lineStep(h);
    for (int c = h - s; running; c -= s) {
        // For 45 lines c runs 43, 41 and so on to 1, then -1, which becomes 0 for the last step
        // with the full height.
        c = std::max(c, 0);
        CopyLines(c, 0, h - c);
        Pause(1600000 / h);
        if (c == 0) {
            break;
        }
    }
}

void FrameBuffer::FBDrawSlideDown() {
    std::lock_guard<std::mutex> lk(lock);
    const int h = drawHeight;
    const int s = lineStep(h);
    for (int c = s; running; c += s) {
        // For 45 lines c reaches 44, then 46, which is cut to 45.
        c = std::min(c, h);
        CopyLines(0, h - c, c);
        Pause(1600000 / h);
        if (c == h) {
            break;
        }
    }
}

void FrameBuffer::FBDrawSlideLeft() {
    std::lock_guard<std::mutex> lk(lock);
    const int w = drawWidth;
    for (int i = w - 2; running; i -= 2) {
        i = std::max(i, 0);
        CopyColumns(i, 0, w - i);
        // About w / 2 steps of 1600000 / w microseconds make 0.8 seconds at whatever width.
        Pause(1600000 / w);
        if (i == 0) {
            break;
        }
    }
}

void FrameBuffer::FBDrawSlideRight() {
    std::lock_guard<std::mutex> lk(lock);
    const int w = drawWidth;
    for (int i = 2; running; i += 2) {
        i = std::min(i, w);
        CopyColumns(0, w - i, i);
        Pause(1600000 / w);
        if (i == w) {
            break;
        }
    }
}

void FrameBuffer::FBDrawWipeUp() {
    std::lock_guard<std::mutex> lk(lock);
    const int h = drawHeight;
    const int s = lineStep(h);
    // The pause doubles with the larger step, so the wipe lasts about 0.8 seconds either way: 480
    // lines take 120 steps of 6666 microseconds, 50 lines take 25 of 32000.
    const int64_t p = (s == 4 ? 3200000 : 1600000) / h;
    for (int l = h - s; l > -s && running; l -= s) {
        CopyLines(l, l, s);
        Pause(p);
    }
}

void FrameBuffer::FBDrawWipeDown() {
    std::lock_guard<std::mutex> lk(lock);
    const int h = drawHeight;
    const int s = lineStep(h);
    const int64_t p = (s == 4 ? 3200000 : 1600000) / h;
    for (int l = 0; l < h && running; l += s) {
        CopyLines(l, l, s);
        Pause(p);
    }
}

void FrameBuffer::FBDrawWipeLeft() {
    std::lock_guard<std::mutex> lk(lock);
    // There is no pause here; the speed is that of the column copies.
    for (int c = drawWidth - 1; c >= 0 && running; --c) {
        CopyColumns(c, c, 1);
    }
}

void FrameBuffer::FBDrawWipeRight() {
    std::lock_guard<std::mutex> lk(lock);
    for (int c = 0; c < drawWidth && running; ++c) {
        CopyColumns(c, c, 1);
    }
}

void FrameBuffer::FBDrawWipeToHCenter() {
    std::lock_guard<std::mutex> lk(lock);
    const int h = drawHeight;
    const int s = lineStep(h);
    // Twice the pause of a plain wipe, because two bands are drawn per step and half as many steps
    // are needed.
    const int64_t p = 2 * ((s == 4 ? 3200000 : 1600000) / h);
    for (int l = 0; l < (h + 1) / 2 && running; l += s) {
        CopyLines(l, l, s);
        CopyLines(h - l - s, h - l - s, s);
        Pause(p);
    }
}

void FrameBuffer::FBDrawWipeFromHCenter() {
    std::lock_guard<std::mutex> lk(lock);
    const int h = drawHeight;
    const int middle = h / 2;
    for (int d = 0; d <= middle && running; d += 2) {
        CopyLines(middle + d, middle + d, 2);
        CopyLines(middle - d - 2, middle - d - 2, 2);
        Pause(3200000 / h);
    }
}

void FrameBuffer::FBDrawBlinds(bool open) {
    std::lock_guard<std::mutex> lk(lock);
    for (int step = 0; step < 16 && running; ++step) {
        // Each band of 32 lines is filled two lines at a time in 16 steps, from offset 30 down to
        // 0 when opening and from 0 up to 30 when closing. At 50000 microseconds a step this takes
        // 0.8 seconds.
        const int offset = open ? 30 - 2 * step : 2 * step;
        for (int band = 0; band < drawHeight; band += 32) {
            CopyLines(band + offset, band + offset, 2);
        }
        Pause(50000);
    }
}

void FrameBuffer::FBDrawHorzBlindsOpen() {
    FBDrawBlinds(true);
}

void FrameBuffer::FBDrawHorzBlindsClose() {
    FBDrawBlinds(false);
}

void FrameBuffer::FBDrawMosaic() {
    std::lock_guard<std::mutex> lk(lock);
    // The extra block covers a remainder: 100 columns need 4 blocks, the last 4 columns wide. At
    // 64 the third lies outside the picture and CopyRect clips it away.
    const int across = drawWidth / 32 + 1;
    const int down = drawHeight / 32 + 1;
    const int blocks = across * down;
    std::vector<bool> drawn(blocks, false);
    auto drawBlock = [&](int index) {
        drawn[index] = true;
        const int bx = (index % across) * 32;
        const int by = (index / across) * 32;
        CopyRect(bx, by, bx, by, 32, 32);
        Pause(800000 / blocks);
    };
    // One block has nothing to choose from (and nothing to divide by).
    for (int i = 0; blocks > 1 && i < 10 * blocks && running; ++i) {
        const int index = RandomLocked(blocks - 1);
        if (!drawn[index]) {
            drawBlock(index);
        }
    }
    // Draws what chance left over, and in any case the last block, because RandomLocked(blocks -
    // 1) goes no higher than blocks - 2.
    for (int index = 0; index < blocks && running; ++index) {
        if (!drawn[index]) {
            drawBlock(index);
        }
    }
}
