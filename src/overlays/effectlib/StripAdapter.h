#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "AudioFeed.h"
#include "FX.h"

class OverlayModel;

// A strip bound to one overlay model: its one segment covers the model and
// its pixels land in the model's overlay buffer.
//
// Threads: a strip is built on the thread that starts its effect (under the
// engine lock) and served on the overlay effect thread, under the model's
// effect lock and then the engine lock.
class WS2812FXExt : public WS2812FX {
public:
    // The default strip without a model, used to list the modes. It leaves
    // the current-strip stack as it was.
    WS2812FXExt();
    // A strip over the model, drawing the mode with these settings. Strip
    // pixel i lies on the model by bufferMapping (0 rows from the top, 1
    // columns from the left, 2 rows from the bottom, 3 columns from the
    // right); colours reach the model scaled by brightness / 128 (the strip
    // keeps them as drawn). It starts from the picture the model shows. Built on the calling
    // thread's current-strip stack and left there: the caller pops it. A
    // model larger than the engine draws (65535 pixels) gets a strip that
    // draws nothing, with a warning.
    WS2812FXExt(OverlayModel* model, int bufferMapping, int brightness, uint8_t mode, uint8_t speed, uint8_t intensity,
                uint8_t palette, uint32_t color1, uint32_t color2, uint32_t color3, uint8_t custom1, uint8_t custom2,
                uint8_t custom3, bool check1, bool check2, bool check3, const std::string& text);
    ~WS2812FXExt() override;

    // Whether the engine can draw on the model; why not, when it cannot.
    static bool modelFits(const OverlayModel* model, std::string* why = nullptr);
    // False for a model the engine refused.
    bool drawsModel() const noexcept { return m_fits; }

    // The current-strip stack of the calling thread. A strip already on the
    // stack is not pushed again (false): its next link would loop. A null
    // strip pops instead.
    static bool pushCurrent(WS2812FXExt* strip);
    static void popCurrent();
    static WS2812FXExt* current() noexcept;

    // One engine frame: the strip is made current, serviced and put back,
    // its pixels are published and the overlay buffer is flushed into the
    // model. False, drawing nothing, when the strip is on the stack below
    // another one.
    bool serve();
    // Writes the strip's pixels into the model's overlay buffer, placed by
    // the buffer mapping and scaled by the brightness: the one place both
    // are applied, once a frame.
    void publish();

    uint16_t busLength() const override;
    void busSetPixelColor(uint16_t i, uint32_t c) noexcept { storePixel(i, c); }
    uint32_t busGetPixelColor(uint16_t i) const noexcept { return loadPixel(i); }

    OverlayModel* const model;
    const int bufferMapping;
    const int brightness;

private:
    // Where the strip lies in the overlay buffer, by the buffer mapping:
    // `lines` lines of `perLine` strip pixels each, strip pixel
    // line × perLine + k at byte first + line × lineStep + k × pixelStep.
    // Worked out here instead of kept a pixel: a table of offsets as large
    // as the picture would be read every frame.
    struct Placement {
        int lines = 0;
        int perLine = 0;
        ptrdiff_t first = 0;
        ptrdiff_t lineStep = 0;
        ptrdiff_t pixelStep = 3;
    };
    Placement placement() const noexcept;

    bool m_fits = true;
    // A channel value as it reaches the model: min(255, v × brightness / 128).
    uint8_t m_levels[256] = {};
};

// Holds the engine lock and keeps the strip current for its lifetime, also
// when an exception leaves the scope.
class CurrentStrip {
public:
    explicit CurrentStrip(WS2812FXExt& strip);
    ~CurrentStrip();
    CurrentStrip(const CurrentStrip&) = delete;
    CurrentStrip& operator=(const CurrentStrip&) = delete;

    // The strip is the top of the stack: engine calls reach it.
    bool active() const noexcept { return m_active; }
    // Leaves the strip on the stack when the scope ends.
    void release() noexcept;

private:
    std::unique_lock<std::recursive_mutex> m_lock;
    WS2812FXExt& m_strip;
    bool m_pushed = false;
    bool m_active = false;
};

// The engine's output: the current strip's model.
class Bus {
public:
    static uint16_t getLength();
    static void setPixelColor(uint16_t i, uint32_t c);
    static uint32_t getPixelColor(uint16_t i);
};

// The engine's user modules: there are none here.
class Usermods {
public:
    bool getUMData(UM_Exchange_Data** data, uint8_t moduleId) const noexcept;
};
extern Usermods usermods;

// The last colour-wheel position setRandomColor chose.
extern uint8_t lastRandomIndex;
// A random wheel colour well away from the last one (rgb[0..2]).
void setRandomColor(uint8_t* rgb);
