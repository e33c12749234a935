// A strip on a model of any size up to 40 x 40, its segment given arbitrary
// bounds, grouping, spacing, offset, options, mapping style, palette and
// mode, then every drawing primitive with arbitrary arguments and a served
// frame: nothing may read or write outside the model or the segment data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unistd.h>

#include <json/value.h>

#include "PixelOverlayModel.h"
#include "StripAdapter.h"
#include "overlays/ChannelModel.h"

namespace {

// Treats the input as a byte script: a fixed prefix gives the model size, the strip arguments and
// the segment fields, and the rest is a run of drawing operations until the bytes are used up.
// Input hands the bytes out in sequence and gives zeros once it is empty, so a short or truncated
// input still runs. The engine takes its time from fuzzClock, which makes a run depend on the
// bytes and on fuzzNow rather than on real time. The strip is built on a pointer to the model, so
// the model must outlive it.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t word() { return uint16_t(byte() | (byte() << 8)); }
    bool more() const { return m_pos < m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Not reset between inputs: time carries on from where the previous input in this process left it.
int64_t fuzzNow = 5000;
int64_t fuzzClock() {
    return fuzzNow;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // The remainder plus one gives 1 to 40, never 0: byte 79 gives 40, byte 80 gives 1.
    const int width = 1 + in.byte() % 40;
    const int height = 1 + in.byte() % 40;
    PixelOverlayModel model(
        overlaytest::channelModel("fuzz-engine-" + std::to_string(getpid()), 1, width * height * 3, height));
    // Set before the strip is built and removed after it is destroyed, so the strip never exists
    // without this clock.
    setEngineClock(&fuzzClock);

    const int mapping = in.byte() % 5;
    auto s = std::make_unique<WS2812FXExt>(&model, mapping, in.byte(), in.byte(), in.byte(), in.byte(), in.byte(),
                                           0xFF0000, 0x00FF00, 0x0000FF, 128, 128, 16, false, false, false, "");
    WS2812FXExt::popCurrent();
    {
        CurrentStrip scope(*s);
        Segment& seg = s->getSegment(0);
        if (in.byte() & 1) {
            s->setSegment(0, in.word(), in.word(), in.byte(), in.byte(), in.word(), in.word(), in.word());
        }
        // Written after setSegment so that these values stand whatever it stored. A grouping of 0
        // is possible.
        seg.grouping = in.byte() % 5;
        seg.spacing = in.byte() % 4;
        seg.offset = in.word();
        seg.options = in.word();
        seg.opacity = in.byte();
        seg.setPalette(in.byte());
        seg.setMode(in.byte(), in.byte() & 1);
        // Each pass takes at least one byte, so the loop ends. One leftover byte still starts an
        // operation, with zeros for the rest.
        while (in.more()) {
            // Signed, so coordinates left of or above the model occur too: the word 0xFFFF becomes
            // -1.
            const int x = int16_t(in.word()), y = int16_t(in.word());
            const uint32_t c = uint32_t(in.word()) << 8 | in.byte();
            switch (in.byte() % 24) {
            case 0:
                seg.setPixelColor(x, c);
                break;
            case 1:
                // Dividing by 97 gives fractions within 0 to 1 as well as far outside: 48 gives
                // about 0.49, -970 gives -10.
                seg.setPixelColor(float(x) / 97.0f, c, in.byte() & 1);
                break;
            case 2:
                seg.getPixelColor(x);
                break;
            case 3:
                seg.fill(c);
                break;
            case 4:
                seg.fade_out(in.byte());
                break;
            case 5:
                seg.fadeToBlackBy(in.byte());
                break;
            case 6:
                seg.blur(in.byte());
                break;
            case 7:
                seg.setPixelColorXY(x, y, c);
                break;
            case 8:
                seg.setPixelColorXY(float(x) / 97.0f, float(y) / 97.0f, c, in.byte() & 1);
                break;
            case 9:
                seg.getPixelColorXY(x, y);
                break;
            case 10:
                // The cast turns a negative value into a large index: -1 becomes 65535.
                seg.blurRow(uint16_t(x), in.byte());
                break;
            case 11:
                seg.blurCol(uint16_t(x), in.byte());
                break;
            case 12:
                seg.box_blur(uint16_t(x), in.byte() & 1, in.byte());
                break;
            case 13:
                seg.move(in.byte(), in.byte());
                break;
            case 14:
                seg.draw_circle(uint16_t(x), uint16_t(y), in.byte(), CRGB(c));
                break;
            case 15:
                // A radius of up to 49 exceeds the longest possible side, 40.
                seg.fill_circle(uint16_t(x), uint16_t(y), uint8_t(in.byte() % 50), CRGB(c));
                break;
            case 16:
                seg.drawLine(uint16_t(x), uint16_t(y), in.word(), in.word(), c);
                break;
            case 17:
                seg.drawArc(uint16_t(x), uint16_t(y), in.word(), c, c >> 1);
                break;
            case 18:
                seg.drawCharacter(in.byte(), int16_t(x), int16_t(y), in.byte() % 8, in.byte() % 13, c, c >> 4);
                break;
            case 19:
                seg.wu_pixel(uint32_t(x) & 0xFFFFF, uint32_t(y) & 0xFFFFF, CRGB(c));
                break;
            case 20:
                seg.color_from_palette(uint16_t(x), in.byte() & 1, in.byte() & 1, in.byte() % 4, in.byte());
                break;
            case 21:
                seg.allocateData(in.word());
                break;
            case 22:
                seg.setMap1D2D(in.byte());
                break;
            default:
                // Time moves by 0 to 255 before the frame, so a zero byte serves two frames at the
                // same instant.
                fuzzNow += in.byte();
                s->serve();
                break;
            }
        }
    }
    s->serve();
    s.reset();
    setEngineClock(nullptr);
    return 0;
}
