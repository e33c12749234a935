/*
 * Checks the conversion between colour order texts and ZUVColorOrder in both directions, and that
 * the red, green and blue offsets put the colours into the bytes the text names.
 */
#include "ColorOrder.h"

#include <gtest/gtest.h>

TEST(ColorOrder, EveryNameRoundTrips) {
    for (const char* name : { "RGB", "RBG", "GRB", "GBR", "BRG", "BGR", "W" }) {
        EXPECT_EQ(ColorOrderToString(ColorOrderFromString(name)), name);
    }
}

TEST(ColorOrder, UnknownTextsGiveRGB) {
    // The match is exact: lower case, a trailing blank, a fourth letter or no text at all falls
    // back to RGB.
    for (const char* text : { "rgb", "GRBW", "", "W ", "bgr" }) {
        EXPECT_EQ(ColorOrderFromString(text), ZUVColorOrder::kColorOrderRGB) << text;
    }
    EXPECT_EQ(ColorOrderToString(ZUVColorOrder(7)), "UNKNOWN");
    EXPECT_EQ(ColorOrderToString(ZUVColorOrder(-1)), "UNKNOWN");
}

TEST(ColorOrder, OffsetsPlaceColoursInWireOrder) {
    struct Case {
        const char* name;
        const char* wire; // which colour lands in byte 0, 1, 2
    };
    for (const Case& c : { Case{ "RGB", "RGB" }, Case{ "RBG", "RBG" }, Case{ "GRB", "GRB" }, Case{ "GBR", "GBR" },
                           Case{ "BRG", "BRG" }, Case{ "BGR", "BGR" } }) {
        const ZUVColorOrder order = ColorOrderFromString(c.name);
        // A byte that no offset reached stays '?' and fails the comparison; the fourth byte ends
        // the string.
        char pixel[4] = "???";
        pixel[order.redOffset()] = 'R';
        pixel[order.greenOffset()] = 'G';
        pixel[order.blueOffset()] = 'B';
        EXPECT_STREQ(pixel, c.wire) << c.name;
    }
    const ZUVColorOrder white = ColorOrderFromString("W");
    EXPECT_EQ(white, ZUVColorOrder::kColorOrderONE);
    EXPECT_EQ(white.redOffset() + white.greenOffset() + white.blueOffset(), 0);
}
