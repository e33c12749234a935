/*
 * Maps a colour order to its name and back, and to the place of each colour's byte in a pixel, all
 * from one table. A value outside the table gets the RGB offsets and the name UNKNOWN, and an
 * unlisted name becomes RGB.
 */
#include "ColorOrder.h"

namespace {

struct ColorOrderInfo {
    const char* name;
    int red;
    int green;
    int blue;
};

// Indexed by the enum value, so the rows must keep the enum's order. GBR sends green, blue, red,
// which puts red at 2.
constexpr ColorOrderInfo kOrders[] = {
    { "RGB", 0, 1, 2 }, { "RBG", 0, 2, 1 }, { "GRB", 1, 0, 2 }, { "GBR", 2, 0, 1 },
    { "BRG", 1, 2, 0 }, { "BGR", 2, 1, 0 }, { "W", 0, 0, 0 },
};
constexpr int kOrderCount = sizeof(kOrders) / sizeof(kOrders[0]);

const ColorOrderInfo* infoFor(int v) noexcept {
    return (v >= 0 && v < kOrderCount) ? &kOrders[v] : nullptr;
}

} // namespace

int ZUVColorOrder::redOffset() const noexcept {
    const ColorOrderInfo* i = infoFor(m_value);
    return i ? i->red : 0;
}

int ZUVColorOrder::greenOffset() const noexcept {
    const ColorOrderInfo* i = infoFor(m_value);
    return i ? i->green : 1;
}

int ZUVColorOrder::blueOffset() const noexcept {
    const ColorOrderInfo* i = infoFor(m_value);
    return i ? i->blue : 2;
}

ZUVColorOrder ColorOrderFromString(const std::string& text) {
    for (int v = 0; v < kOrderCount; ++v) {
        if (text == kOrders[v].name) {
            return ZUVColorOrder(v);
        }
    }
    return ZUVColorOrder::kColorOrderRGB;
}

std::string ColorOrderToString(ZUVColorOrder order) {
    const ColorOrderInfo* i = infoFor(static_cast<int>(order));
    return i ? i->name : "UNKNOWN";
}
