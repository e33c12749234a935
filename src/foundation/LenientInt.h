#pragma once

#include <cstddef>
#include <string_view>

// Integers typed by people and peers (command arguments, URL segments, MQTT
// payloads, setting texts) are read the lenient way strtol reads them: blanks
// first, an optional sign, then the leading decimal digits; whatever follows
// is ignored and text without digits reads as 0. Unlike a cast of strtol's
// long, a number beyond int is clamped, never wrapped.
//
// Callers that must refuse bad text instead (range checks of arguments, a
// strict field) read the whole report: it tells whether the text was a
// number at all, whether it fitted, and what followed it.
struct IntReading {
    int value = 0;          // clamped to int; 0 without digits
    bool hasDigits = false; // digits followed the blanks and the sign
    bool clamped = false;   // the number did not fit in an int
    bool trailing = false;  // something other than blanks follows the digits
    std::size_t end = 0;    // index just after the last digit; 0 without digits

    // A whole decimal number in int range, blanks around it allowed.
    bool isNumber() const noexcept { return hasDigits && !clamped && !trailing; }
    // The same, and within [low, high].
    bool isNumberIn(int low, int high) const noexcept { return isNumber() && value >= low && value <= high; }
    // The lenient value may go into arithmetic that assumes [low, high]:
    // the number fitted and lies there, or the text had none (it reads as
    // 0 then, as strtol reads it, so 0 must lie in the range too).
    bool lenientValueIn(int low, int high) const noexcept { return !clamped && value >= low && value <= high; }
};

IntReading ReadLenientInt(std::string_view text) noexcept;

// The value alone, for callers that take text as strtol would.
inline int LenientInt(std::string_view text) noexcept {
    return ReadLenientInt(text).value;
}
