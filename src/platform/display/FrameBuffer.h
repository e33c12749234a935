#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "DisplayDevice.h"

// How a new picture comes onto the screen.
enum ImageTransitionType : int {
    IMAGE_TRANSITION_RANDOM = -2,     // a random one of 1 to 13 for each picture
    IMAGE_TRANSITION_CONFIGURED = -1, // the frame buffer's "TransitionType"
    IMAGE_TRANSITION_NONE = 0,        // at once, with a page flip
    IMAGE_TRANSITION_SLIDE_UP = 1,
    IMAGE_TRANSITION_SLIDE_DOWN = 2,
    IMAGE_TRANSITION_SLIDE_LEFT = 3,
    IMAGE_TRANSITION_SLIDE_RIGHT = 4,
    IMAGE_TRANSITION_WIPE_UP = 5,
    IMAGE_TRANSITION_WIPE_DOWN = 6,
    IMAGE_TRANSITION_WIPE_LEFT = 7,
    IMAGE_TRANSITION_WIPE_RIGHT = 8,
    IMAGE_TRANSITION_WIPE_TO_H_CENTER = 9,
    IMAGE_TRANSITION_WIPE_FROM_H_CENTER = 10,
    IMAGE_TRANSITION_HORZ_BLINDS_OPEN = 11,
    IMAGE_TRANSITION_HORZ_BLINDS_CLOSE = 12,
    IMAGE_TRANSITION_MOSAIC = 13,
};

// Shows RGB pictures on a display device: each picture is scaled up by the
// pixel size, converted to the device's pixels and brought onto the screen
// by the draw thread "ZUV-FBDrawLoop", at once or through a transition.
//
// Threads: FBCopyData and FBStartDraw run on the caller's thread (the
// channel-output thread through the frame-buffer model) and never wait for a
// drawing; the draw thread does the drawing and its pauses. Lock order: the
// page lock, then the buffer lock or the wake lock (never both).
class FrameBuffer {
public:
    FrameBuffer();
    ~FrameBuffer();
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // The device FBInit opens, in place of the one named by "Device" (a
    // display built by the owner, e.g. memory of a given layout).
    void UseDevice(std::unique_ptr<DisplayDevice> device);
    // How the transitions pause between steps (microseconds); the default
    // waits on the clock and ends early when the frame buffer stops.
    void SetPause(std::function<void(int64_t)> pause);

    // Reads the configuration, opens the device and starts the draw thread.
    // False, logged, when the device cannot be used; nothing is left running.
    bool FBInit(const Json::Value& config);
    // Converts a pixelsWide x pixelsHigh RGB picture into device pixels: into
    // the buffer the draw thread shows (direct 0), or straight into the page
    // on screen.
    void FBCopyData(const uint8_t* rgb, int direct = 0);
    // Asks the draw thread to show the last picture with the transition.
    void FBStartDraw(ImageTransitionType transition = IMAGE_TRANSITION_CONFIGURED);
    void NextPage(bool second = false);
    // Brings the current page onto the screen when flip is set and there are
    // two pages.
    void SyncDisplay(bool flip);
    // Copies a w x h rectangle of the prepared picture at (srcX, srcY) (-1:
    // x, y) to the current page at (x, y), in device pixels, clipped.
    void DrawSquare(int x, int y, int w, int h, int srcX = -1, int srcY = -1);
    void Clear();
    void ClearAllPages();
    void Dump();

    const std::string& Device() const noexcept { return device; }
    int Width() const noexcept { return width; }
    int Height() const noexcept { return height; }
    int PixelsWide() const noexcept { return pixelsWide; }
    int PixelsHigh() const noexcept { return pixelsHigh; }
    int BitsPerPixel() const noexcept { return bitsPerPixel; }
    int Pages() const noexcept { return pages; }
    int Page() const noexcept { return page.load(); }
    int LineLength() const noexcept { return lineLength; }
    size_t PageSize() const noexcept { return pageSize; }
    int TransitionType() const noexcept { return transitionType; }
    // Device memory of a page; null before FBInit.
    const uint8_t* PageAddress(int index) const noexcept;
    // The open device; null before FBInit and after a failed one.
    DisplayDevice* Display() const noexcept { return display.get(); }
    // Whether a picture waits for the draw thread (or is being drawn).
    bool Busy() const noexcept { return newData.load() || drawing.load(); }

private:
    bool OpenDevice();
    void ReleaseDevice();
    void DrawLoop();
    void SyncLoop();
    void Draw(int transition);
    int RandomLocked(int modulo);
    void Pause(int64_t us);

    // Under the page lock.
    void CopyRect(int dstX, int dstY, int srcX, int srcY, int w, int h);
    void CopyRectInto(int target, int dstX, int dstY, int srcX, int srcY, int w, int h);
    void CopyLines(int dstLine, int srcLine, int count) { CopyRect(0, dstLine, 0, srcLine, drawWidth, count); }
    void CopyColumns(int dstCol, int srcCol, int count) { CopyRect(dstCol, 0, srcCol, 0, count, drawHeight); }

    void FBDrawNormal();
    void FBDrawSlideUp();
    void FBDrawSlideDown();
    void FBDrawSlideLeft();
    void FBDrawSlideRight();
    void FBDrawWipeUp();
    void FBDrawWipeDown();
    void FBDrawWipeLeft();
    void FBDrawWipeRight();
    void FBDrawWipeToHCenter();
    void FBDrawWipeFromHCenter();
    void FBDrawHorzBlindsOpen();
    void FBDrawHorzBlindsClose();
    void FBDrawMosaic();
    void FBDrawBlinds(bool open);

    std::string name;
    std::string device;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int bitsPerPixel = -1;
    int pixelSize = 1;
    int pixelsWide = 0;
    int pixelsHigh = 0;
    int transitionType = IMAGE_TRANSITION_NONE;
    int nextTransition = IMAGE_TRANSITION_NONE;
    unsigned int seed = 0;
    std::atomic<bool> running{ false };
    std::atomic<bool> newData{ false };
    std::atomic<bool> drawing{ false };
    std::thread drawThread;
    bool autoSync = false;
    std::unique_ptr<std::atomic<uint8_t>[]> readyFlags;
    // The page lock: page memory during drawings and direct copies.
    std::mutex lock;
    // The draw thread's wake-up, the pending transition and the seed.
    std::mutex wakeLock;
    std::condition_variable wakeUp;
    // outputBuffer and lastFrame between the caller and the draw thread.
    std::mutex bufferLock;
    int pages = 2;
    std::atomic<int> page{ 0 };
    int secondPage = 0;
    int lineLength = 0;
    int linePadding = 0;
    size_t pageSize = 0;
    size_t totalSize = 0;
    uint8_t* pageAddress[2] = { nullptr, nullptr };
    std::vector<uint8_t> outputBuffer;
    std::vector<uint8_t> lastFrame;
    std::vector<uint16_t> rgb565Map;

    // The device's visible area that the picture covers.
    int drawWidth = 0;
    int drawHeight = 0;
    DisplaySurface surface;
    std::unique_ptr<DisplayDevice> display;
    std::function<void(int64_t)> pause;
};
