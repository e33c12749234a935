// Tag extraction, keywords, Base64, host-specific names and bit helpers of
// the common helpers.
#include "common.h"

#include <cstring>

#include "log.h"
#include "version.h"

namespace {

// The position of a character is its six-bit value; base64Value is the inverse and has to change
// together with this table.
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The offsets follow the order of kBase64Chars: capitals from 0, small letters from 26, digits
// from 52. The -1 also covers "=", which makes it the end mark in base64Decode.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Extensions of three or four characters: "name.ext" or "name.extn".
size_t extensionStart(const std::string& name) {
    // Gives the index of the dot, so the extension keeps it: 4 for both "show.mp4" and
    // "show.vseq". Other lengths, such as "a.gz", give npos.
    if (name.size() >= 4 && name[name.size() - 4] == '.') {
        return name.size() - 4;
    }
    if (name.size() >= 5 && name[name.size() - 5] == '.') {
        return name.size() - 5;
    }
    return std::string::npos;
}

} // namespace

std::string getSimpleXMLTag(const std::string& text, const std::string& tag) {
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    const size_t start = text.find(open);
    const size_t end = text.find(close);
    // The tag is matched literally, letter case included, so an opening tag with attributes is not
    // found.
    if (start == std::string::npos || end == std::string::npos || end < start + open.size()) {
        return "";
    }
    std::string value = text.substr(start + open.size(), end - start - open.size());
    TrimWhiteSpace(value);
    return value;
}

std::string getSimpleHTMLTTag(const std::string& text, const std::string& marker, const std::string& opening,
                              const std::string& closing) {
    std::string rest = text;
    if (!marker.empty()) {
        const size_t m = rest.find(marker);
        if (m == std::string::npos) {
            return "";
        }
        rest = rest.substr(m + marker.size());
    }
    size_t start = 0;
    if (!opening.empty()) {
        const size_t o = rest.find(opening);
        if (o == std::string::npos) {
            return "";
        }
        start = o + opening.size();
    }
    // An empty closing text would be found right at start and leave nothing between, so the answer
    // is empty at once.
    if (closing.empty()) {
        return "";
    }
    size_t end = rest.find(closing, start);
    if (end == std::string::npos) {
        // A missing closing text is an error only after a given opening; without one, the value
        // runs to the end of the text.
        if (!opening.empty()) {
            return "";
        }
        end = rest.size();
    }
    std::string value = rest.substr(start, end - start);
    if (value.empty()) {
        return "";
    }
    TrimWhiteSpace(value);
    // A single pass that halves runs and does not collapse them: four blanks become two, and so do
    // three.
    replaceAll(value, "  ", " ");
    return value;
}

std::string ReplaceKeywords(std::string text, const std::map<std::string, std::string>& keywords) {
    // One left-to-right pass per keyword: text inserted for a keyword is never
    // searched for that keyword again, so a value may hold its own keyword.
    for (const auto& [key, value] : keywords) {
        // The map gives its keys in sorted order, so a value may bring in a keyword that sorts
        // later: with A as "%B%" and B as "x", "%A%" ends as "x". A keyword that sorts earlier
        // stays as inserted.
        replaceAll(text, "%" + key + "%", value);
    }
    // Without a "%" no built-in keyword can be left, which saves the clock and version calls.
    // Built-in keywords brought in by the values above are still replaced below.
    if (text.find('%') == std::string::npos) {
        return text;
    }
    // Time and date come from one reading of the clock, so a text with both cannot mix two days
    // around midnight.
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buf[32];
    if (text.find("%TIME%") != std::string::npos) {
        snprintf(buf, sizeof(buf), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        replaceAll(text, "%TIME%", buf);
    }
    if (text.find("%DATE%") != std::string::npos) {
        snprintf(buf, sizeof(buf), "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        replaceAll(text, "%DATE%", buf);
    }
    replaceAll(text, "%ZUV_VERSION%", getZUVVersionTriplet());
    replaceAll(text, "%ZUV_SOURCE_VERSION%", getZUVVersion());
    replaceAll(text, "%ZUV_BRANCH%", getZUVBranch());
    return text;
}

std::string base64Encode(const uint8_t* data, size_t length) {
    std::string out;
    // Each started group of three bytes gives four characters, padding included: 4 bytes need (4 +
    // 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form 24 bits, read back as four six-bit indexes from the top: "Man" is
        // 0x4D616E, giving 19, 22, 5 and 46, or "TWFu".
        const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kBase64Chars[(v >> 18) & 63];
        out += kBase64Chars[(v >> 12) & 63];
        out += kBase64Chars[(v >> 6) & 63];
        out += kBase64Chars[v & 63];
    }
    // One byte left fills two characters, the second with four zero bits at its end: "M" gives 19
    // and 16, or "TQ==". Two bytes fill three: "Ma" gives "TWE=". With nothing left neither branch
    // runs.
    if (length - i == 1) {
        const uint32_t v = data[i] << 16;
        out += kBase64Chars[(v >> 18) & 63];
        out += kBase64Chars[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += kBase64Chars[(v >> 18) & 63];
        out += kBase64Chars[(v >> 12) & 63];
        out += kBase64Chars[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::vector<uint8_t> base64Decode(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        const int v = base64Value(c);
        if (v < 0) {
            break; // "=", a line end or anything else ends the data
        }
        // Each character adds six bits at the low end; after four the group holds 24 bits, and the
        // casts below keep the low eight of each shift.
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // A rest without padding decodes too. Two characters hold 12 bits, of which the low four are
    // filler: "TQ" is 1232, and 1232 >> 4 is 77, "M". A single character holds only six bits, too
    // few for a byte, and is dropped.
    if (count == 2) {
        out.push_back(static_cast<uint8_t>(group >> 4));
    } else if (count == 3) {
        // Three characters hold 18 bits, two bytes and two filler bits, hence the shifts by 10 and
        // 2.
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    }
    return out;
}

bool CheckForHostSpecificFile(const std::string& host, std::string& filename) {
    const size_t dot = extensionStart(filename);
    if (dot == std::string::npos) {
        return false;
    }
    const std::string stem = filename.substr(0, dot);
    const std::string ext = filename.substr(dot);
    // The hyphen is tried first and wins when both files exist: for "show.mp4" and host "pi",
    // "show-pi.mp4" comes before "show_pi.mp4".
    for (const char* sep : { "-", "_" }) {
        const std::string candidate = stem + sep + host + ext;
        if (FileExists(candidate)) {
            LogDebug(VB_SEQUENCE, "Found %s to use instead of %s\n", candidate.c_str(), filename.c_str());
            filename = candidate;
            return true;
        }
    }
    return false;
}

bool CheckForHostSpecificFile(const char* host, char* filename, size_t filenameSize) {
    if (!host || !filename || filenameSize == 0) {
        return false;
    }
    // strnlen keeps the read inside the buffer even when it holds no terminator.
    std::string name(filename, strnlen(filename, filenameSize));
    // The lookup works on the copy, so a refusal leaves the caller's buffer as it was. A name as
    // long as the buffer is refused too, since the terminator copied below needs one more byte.
    if (!CheckForHostSpecificFile(std::string(host), name) || name.size() >= filenameSize) {
        return false;
    }
    memcpy(filename, name.c_str(), name.size() + 1);
    return true;
}

bool replaceStart(std::string& text, const std::string& prefix, const std::string& replacement) {
    if (!startsWith(text, prefix)) {
        return false;
    }
    text.replace(0, prefix.size(), replacement);
    return true;
}

bool replaceEnd(std::string& text, const std::string& suffix, const std::string& replacement) {
    if (!endsWith(text, suffix)) {
        return false;
    }
    // Counting back from the end replaces only the last occurrence; the subtraction cannot wrap
    // because endsWith has confirmed the suffix.
    text.replace(text.size() - suffix.size(), suffix.size(), replacement);
    return true;
}

uint8_t ReverseBitsInByte(uint8_t byte) {
    static constexpr uint8_t kReversedNibble[16] = { 0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                                     0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF };
    // Each half is reversed through the table and the halves change places: 0x13 has 3 giving 0xC
    // on top and 1 giving 0x8 below, so 0xC8. Applying it twice restores the byte.
    return static_cast<uint8_t>((kReversedNibble[byte & 0x0F] << 4) | kReversedNibble[byte >> 4]);
}

// Callers have to test for -1 before they combine digits, since shifted into a byte it would pass
// for a value.
int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
