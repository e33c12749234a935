#include "LenientInt.h"

#include <climits>
#include <cstdint>

namespace {

// The blanks strtol skips in the C locale.
constexpr bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

} // namespace

IntReading ReadLenientInt(std::string_view text) noexcept {
    IntReading r;
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a magnitude that stops growing just past int's range,
    // so any number of digits is read without overflow.
    constexpr int64_t limit = static_cast<int64_t>(INT_MAX) + 1;
    int64_t magnitude = 0;
    const std::size_t first = i;
    while (i < text.size() && isDigit(text[i])) {
        if (magnitude <= limit) {
            magnitude = magnitude * 10 + (text[i] - '0');
        }
        ++i;
    }
    if (i == first) {
        // No digits: strtol leaves its end at the start and gives 0.
        for (char c : text) {
            if (!isBlank(c)) {
                r.trailing = true;
                break;
            }
        }
        return r;
    }
    r.hasDigits = true;
    r.end = i;
    if (negative) {
        r.clamped = magnitude > limit;
        r.value = r.clamped ? INT_MIN : static_cast<int>(-magnitude);
    } else {
        r.clamped = magnitude > INT_MAX;
        r.value = r.clamped ? INT_MAX : static_cast<int>(magnitude);
    }
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    r.trailing = i < text.size();
    return r;
}
