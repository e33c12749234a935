#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "ChannelOutput.h"

// One preview pixel: its place in the pixel map and on the display, where
// its colour is drawn in the screen buffer and where it is read from.
struct virtualDisplayPixel {
    int x = 0; // map position; y grows upwards
    int y = 0;
    int z = 0;
    int sx = 0; // display position; y grows downwards
    int sy = 0;
    int reserved = 0;
    int channel = 0; // index into the channel data handed to the output
    int r = 0;       // byte offsets of the three components in the screen buffer
    int g = 0;
    int b = 0;
    int cpn = 3; // channels per node: 1, 3 or 4
    unsigned char customR = 0;
    unsigned char customG = 0;
    unsigned char customB = 0;
    int colorCode = 0;
};

// Colour codes of pixel map lines.
enum VirtualDisplayColor : int {
    kVDColorRGB = 0,
    kVDColorRBG,
    kVDColorGRB,
    kVDColorGBR,
    kVDColorBRG,
    kVDColorBGR,
    kVDColorRGBW,
    kVDColorRed,
    kVDColorWhite,
    kVDColorBlue,
    kVDColorGreen,
    kVDColorCustom, // "#RRGGBB": fixed, whatever the channels hold
};

// The common base of the preview displays: the preview settings, the pixel
// map that places every preview pixel on the display, the background
// picture and drawing into a screen buffer. Derived outputs decide where the
// picture goes (a model, a stream) and size the screen buffer.
class VirtualDisplayBaseOutput : public ChannelOutput {
public:
    VirtualDisplayBaseOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~VirtualDisplayBaseOutput();

    // Reads the preview settings; the pixel map is read by the derived
    // output through InitializePixelMap. Set-up thread.
    virtual int Init(Json::Value config) override;

    // (lowest channel, highest channel read) over all pixels.
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

    virtual void DumpConfig() override;

    // Draws every pixel into the screen buffer from the channel data.
    virtual void DrawPixels(unsigned char* channelData);

    // The colour of a pixel from the channel data.
    static inline void GetPixelColor(const virtualDisplayPixel& p, const unsigned char* channelData, unsigned char& r,
                                     unsigned char& g, unsigned char& b) noexcept;

    const std::vector<virtualDisplayPixel>& Pixels() const noexcept { return m_pixels; }

    // The map file, under the media directory.
    static std::string PixelMapPath();

protected:
    // Reads the pixel map, places its pixels on the display and draws the
    // background. With a width or height of -1 the display takes the
    // preview's size and the screen buffer is allocated here. False when the
    // map cannot be read or the buffer cannot be had.
    bool InitializePixelMap();
    void LoadBackgroundImage();
    // Allocates the screen buffer of width x height x bytes per pixel.
    bool AllocateScreenBuffer();
    void DrawPixel(int rOffset, int gOffset, int bOffset, unsigned char r, unsigned char g, unsigned char b);

    // A neighbour of a drawn pixel, in pixels (dx, dy).
    struct NeighbourStep {
        int dx;
        int dy;
    };
    // Hands each mapped pixel's colour to draw(pixel, dx, dy, r, g, b) at
    // (0, 0) and, at pixel sizes of 2 and more, at the four neighbours in
    // the order given (dimmed to three quarters at size 2), skipping those
    // that fall off a width x height picture. Where neighbours overlap, the
    // later drawn wins, so each display keeps its own order.
    template <typename Draw>
    void ForEachDrawnPixel(const unsigned char* channelData, int width, int height,
                           const NeighbourStep (&neighbours)[4], Draw&& draw) const;

    std::string m_backgroundFilename;
    float m_backgroundBrightness;
    int m_width;
    int m_height;
    int m_bytesPerPixel;
    int m_bitsPerPixel;
    float m_scale;
    int m_previewWidth;
    int m_previewHeight;
    std::string m_colorOrder;
    std::unique_ptr<unsigned char[]> m_virtualDisplay;
    size_t m_virtualDisplaySize = 0;
    int m_pixelSize;
    std::unique_ptr<uint16_t[]> m_rgb565map;
    std::vector<virtualDisplayPixel> m_pixels;

private:
    // Sizes the display (when asked) and fits the preview onto it; once,
    // at the header line or at the end of a map without one.
    bool FitPreview(int& xOffset, int& yOffset);
    // Offsets (red, green, blue) of the display's colour order.
    int m_orderOffsets[3] = { 0, 1, 2 };
    int m_minChannel = -1;
    int m_maxChannel = -1;
};

template <typename Draw>
void VirtualDisplayBaseOutput::ForEachDrawnPixel(const unsigned char* channelData, int width, int height,
                                                 const NeighbourStep (&neighbours)[4], Draw&& draw) const {
    for (const virtualDisplayPixel& p : m_pixels) {
        unsigned char r;
        unsigned char g;
        unsigned char b;
        GetPixelColor(p, channelData, r, g, b);
        draw(p, 0, 0, r, g, b);
        if (m_pixelSize < 2) {
            continue;
        }
        if (m_pixelSize == 2) {
            r = static_cast<unsigned char>(r / 4 * 3);
            g = static_cast<unsigned char>(g / 4 * 3);
            b = static_cast<unsigned char>(b / 4 * 3);
        }
        for (const NeighbourStep& n : neighbours) {
            const int x = p.sx + n.dx;
            const int y = p.sy + n.dy;
            if ((n.dx == 0 || (x >= 0 && x < width)) && (n.dy == 0 || (y >= 0 && y < height))) {
                draw(p, n.dx, n.dy, r, g, b);
            }
        }
    }
}

inline void VirtualDisplayBaseOutput::GetPixelColor(const virtualDisplayPixel& p, const unsigned char* channelData,
                                                    unsigned char& r, unsigned char& g, unsigned char& b) noexcept {
    if (p.colorCode == kVDColorCustom) {
        r = p.customR;
        g = p.customG;
        b = p.customB;
        return;
    }
    const unsigned char* c = channelData + p.channel;
    if (p.cpn == 4 && c[3]) {
        r = g = b = c[3];
        return;
    }
    switch (p.colorCode) {
    case kVDColorRBG:
        r = c[0];
        g = c[2];
        b = c[1];
        break;
    case kVDColorGRB:
        r = c[1];
        g = c[0];
        b = c[2];
        break;
    case kVDColorGBR:
        r = c[2];
        g = c[0];
        b = c[1];
        break;
    case kVDColorBRG:
        r = c[1];
        g = c[2];
        b = c[0];
        break;
    case kVDColorBGR:
        r = c[2];
        g = c[1];
        b = c[0];
        break;
    case kVDColorRed:
        r = c[0];
        g = 0;
        b = 0;
        break;
    case kVDColorWhite:
        r = g = b = c[0];
        break;
    case kVDColorBlue:
        r = 0;
        g = 0;
        b = c[0];
        break;
    case kVDColorGreen:
        r = 0;
        g = c[0];
        b = 0;
        break;
    default:
        r = c[0];
        g = c[1];
        b = c[2];
        break; // RGB, RGBW
    }
}
