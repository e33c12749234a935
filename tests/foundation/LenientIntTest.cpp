/*
 * Checks a reader that takes the decimal number at the start of a text and reports how the reading
 * went. A table fixes each reported field for chosen texts, a sweep over built-up texts compares
 * the plain value with strtol, and a last test covers the stricter questions whether a text is a
 * number and lies in a range.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "LenientInt.h"

namespace {

struct Case {
    std::string text;
    int value;
    bool hasDigits;
    bool clamped;
    // Blanks after the number do not count: "\t+15 " has no trailing text, "12abc" has.
    bool trailing;
    // The index just past the last digit, leading blanks and sign included, so "  -7" ends at 4;
    // without digits it is 0, even for "- 5".
    size_t end;
};

TEST(LenientInt, ReadsTheLeadingDecimalNumberAndReportsWhatItFound) {
    const Case cases[] = {
        { "42", 42, true, false, false, 2 },
        { "  -7", -7, true, false, false, 4 },
        { "\t+15 ", 15, true, false, false, 4 },
        { "12abc", 12, true, false, true, 2 },
        { "3.9", 3, true, false, true, 1 },
        { "007", 7, true, false, false, 3 },
        { "0x1F", 0, true, false, true, 1 },
        { "", 0, false, false, false, 0 },
        { "   ", 0, false, false, false, 0 },
        { "abc", 0, false, false, true, 0 },
        { "-", 0, false, false, true, 0 },
        { "- 5", 0, false, false, true, 0 },
        { "2147483647", INT_MAX, true, false, false, 10 },
        { "-2147483648", INT_MIN, true, false, false, 11 },
        { "2147483648", INT_MAX, true, true, false, 10 },
        { "-2147483649", INT_MIN, true, true, false, 11 },
        { "99999999999999999999999", INT_MAX, true, true, false, 23 },
        { "-99999999999999999999999x", INT_MIN, true, true, true, 24 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        const IntReading r = ReadLenientInt(c.text);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.hasDigits, c.hasDigits);
        EXPECT_EQ(r.clamped, c.clamped);
        EXPECT_EQ(r.trailing, c.trailing);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(LenientInt(c.text), c.value);
    }
}

TEST(LenientInt, AgreesWithStrtolClampedToInt) {
    // Every text built from these pieces, against the C library's reading.
    const std::string pieces[] = { "", " ", "+", "-", "0", "1", "9", "21474836", "47", "48", "49", "x", "\n" };
    // Three of 13 pieces make 2197 texts, among them "-" "21474836" "49", one below INT_MIN, which
    // both sides must bring back to INT_MIN.
    for (const auto& a : pieces) {
        for (const auto& b : pieces) {
            for (const auto& c : pieces) {
                const std::string text = a + b + c;
                errno = 0;
                long v = strtol(text.c_str(), nullptr, 10);
                if (v > INT_MAX) {
                    v = INT_MAX;
                } else if (v < INT_MIN) {
                    v = INT_MIN;
                }
                EXPECT_EQ(LenientInt(text), v) << "'" << text << "'";
            }
        }
    }
}

TEST(LenientInt, ANumberIsWholeAndInRangeOnly) {
    EXPECT_TRUE(ReadLenientInt(" 50 ").isNumber());
    EXPECT_TRUE(ReadLenientInt("50").isNumberIn(0, 100));
    EXPECT_FALSE(ReadLenientInt("150").isNumberIn(0, 100));
    EXPECT_FALSE(ReadLenientInt("-1").isNumberIn(0, 100));
    EXPECT_FALSE(ReadLenientInt("50%").isNumber());
    EXPECT_FALSE(ReadLenientInt("").isNumber());
    // The value is clamped to INT_MAX, which lies in this range, so the answer has to come from
    // the clamping and not from the value alone.
    EXPECT_FALSE(ReadLenientInt("3000000000").isNumberIn(INT_MIN, INT_MAX));
}

} // namespace
