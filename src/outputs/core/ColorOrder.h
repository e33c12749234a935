#pragma once

#include <string>

// The order in which a pixel's three colour bytes go out on the wire.
class ZUVColorOrder {
public:
    enum Value : int {
        kColorOrderRGB = 0,
        kColorOrderRBG = 1,
        kColorOrderGRB = 2,
        kColorOrderGBR = 3,
        kColorOrderBRG = 4,
        kColorOrderBGR = 5,
        kColorOrderONE = 6, // a single-channel (white-only) node
    };

    constexpr ZUVColorOrder() noexcept = default;
    constexpr ZUVColorOrder(Value v) noexcept : m_value(v) {}
    constexpr explicit ZUVColorOrder(int v) noexcept : m_value(static_cast<Value>(v)) {}

    constexpr operator Value() const noexcept { return m_value; }

    // Index of each colour's byte inside a 3-byte pixel, in wire order.
    int redOffset() const noexcept;
    int greenOffset() const noexcept;
    int blueOffset() const noexcept;

private:
    Value m_value = kColorOrderRGB;
};

ZUVColorOrder ColorOrderFromString(const std::string& text);
std::string ColorOrderToString(ZUVColorOrder order);
