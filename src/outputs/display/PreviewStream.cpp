/*
 * Builds the text of the browser preview stream. SetPixels turns the pixel map into ready position
 * texts; after that, Encode compares a frame with the colours last sent and joins the changed
 * pixels' positions into colour groups. PreviewEventText wraps that data as an event and
 * PreviewChunk frames the event for the chunked body announced by PreviewResponseHead. SetPixels
 * must have run on the same map, in the same order, because Encode pairs pixels and positions by
 * index.
 */
#include "PreviewStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
// The same digits in the byte order of their characters ("+" and "/" first),
// so that colour keys sort as their texts do.
const char kDigitsInByteOrder[] = "+/0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Maps a digit's value to its place in byte order: 62 and 63 become 0 and 1, and 0 to 61 become 2
// to 63.
constexpr uint32_t byteOrderRank(unsigned digit) noexcept {
    return digit >= 62 ? digit - 62 : digit + 2;
}

} // namespace

std::string PreviewResponseHead(const std::string& date, const std::string& version) {
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/event-stream;charset=UTF-8\r\n"
           "Transfer-Encoding: chunked\r\n"
           "Connection: close\r\n"
           "Date: " +
           date +
           "\r\n"
           "Server: zuvd\r\n"
           "X-Powered-By: ZUV/" +
           version +
           "\r\n"
           "Cache-Control: no-cache, private\r\n"
           "Access-Control-Allow-Origin: *\r\n"
           "Access-Control-Allow-Credentials: true\r\n"
           "\r\n";
}

// For example, x 100 and y 50 give "1a0o", as 100 is 1 * 64 + 36. At x 4095 the long form starts,
// so 4095 and 0 give "0//000".
std::string PreviewPositionText(int x, int y) {
    // Clients tell the forms apart by length. The short one holds 12 bits
    // each; x stops one short of that.
    if (x < 4095 && y < 4096) {
        return { kDigits[(x >> 6) & 63], kDigits[x & 63], kDigits[(y >> 6) & 63], kDigits[y & 63] };
    }
    return { kDigits[(x >> 12) & 63], kDigits[(x >> 6) & 63], kDigits[x & 63],
             kDigits[(y >> 12) & 63], kDigits[(y >> 6) & 63], kDigits[y & 63] };
}

// The empty line at the end completes the event. The data must hold no line break, which would end
// its field early.
std::string PreviewEventText(uint64_t id, const std::string& data) {
    std::string event;
    event.reserve(data.size() + 48);
    event += "id: ";
    event += std::to_string(id);
    event += "\r\nevent: message\r\ndata: ";
    event += data;
    event += "\r\n\r\n";
    return event;
}

// The hexadecimal size counts the event alone, not the line ends around it: 300 bytes are
// announced as "12c".
std::string PreviewChunk(const std::string& event) {
    char size[24];
    const int n = snprintf(size, sizeof(size), "%zx\r\n", event.size());
    std::string chunk;
    chunk.reserve(n + event.size() + 2);
    chunk.append(size, n);
    chunk += event;
    chunk += "\r\n";
    return chunk;
}

void PreviewChangeEncoder::SetPixels(const std::vector<virtualDisplayPixel>& pixels, int previewHeight) {
    m_positions.clear();
    m_positions.reserve(pixels.size());
    for (const virtualDisplayPixel& p : pixels) {
        const std::string text = PreviewPositionText(p.x, previewHeight - p.y);
        Position pos{};
        memcpy(pos.text, text.data(), text.size());
        pos.length = static_cast<uint8_t>(text.size());
        m_positions.push_back(pos);
    }
    // Room for a change in every pixel, so that Encode need not grow these lists during a frame.
    m_changes.reserve(pixels.size());
    m_sorted.reserve(pixels.size());
}

bool PreviewChangeEncoder::Encode(const std::vector<virtualDisplayPixel>& pixels, const unsigned char* channelData,
                                  unsigned char* lastSent, std::string& data) {
    m_changes.clear();
    const size_t count = std::min(pixels.size(), m_positions.size());
    for (size_t i = 0; i < count; ++i) {
        const virtualDisplayPixel& p = pixels[i];
        unsigned char r;
        unsigned char g;
        unsigned char b;
        VirtualDisplayBaseOutput::GetPixelColor(p, channelData, r, g, b);
        // Six bits remain of each component, and lastSent holds these reduced values. Going from
        // 128 to 130 stays at 32 and sends nothing; going to 132 gives 33 and counts as a change.
        r >>= 2;
        g >>= 2;
        b >>= 2;
        if (lastSent[p.r] == r && lastSent[p.g] == g && lastSent[p.b] == b) {
            continue;
        }
        lastSent[p.r] = r;
        lastSent[p.g] = g;
        lastSent[p.b] = b;
        // Red 63 with green and blue 0 has the ranks 1, 2 and 2, which makes the key 4226 and the
        // text "/00".
        const uint32_t key = (byteOrderRank(r) << 12) | (byteOrderRank(g) << 6) | byteOrderRank(b);
        m_changes.push_back({ key, static_cast<uint32_t>(i) });
    }
    m_changedPixels = static_cast<int>(m_changes.size());
    m_groups = 0;
    data.clear();
    if (m_changes.empty()) {
        return false;
    }

    // Two stable passes of 9 bits order the changes by key and keep map
    // order within a key.
    m_sorted.resize(m_changes.size());
    SortByKeyBits(m_changes, m_sorted, 0);
    // The high bits go last, and because the pass is stable the low-bit order survives within
    // them. The result is back in m_changes.
    SortByKeyBits(m_sorted, m_changes, 9);

    // At most a separator, a key with its ":" and six digits per pixel.
    data.resize(m_changes.size() * 11);
    char* out = data.data();
    // Keys have 18 bits, so this value matches none and marks that no group is open yet.
    uint32_t group = UINT32_MAX;
    for (const Change& c : m_changes) {
        if (c.key != group) {
            if (group != UINT32_MAX) {
                *out++ = '|';
            }
            group = c.key;
            ++m_groups;
            *out++ = kDigitsInByteOrder[(c.key >> 12) & 63];
            *out++ = kDigitsInByteOrder[(c.key >> 6) & 63];
            *out++ = kDigitsInByteOrder[c.key & 63];
            *out++ = ':';
        } else {
            *out++ = ';';
        }
        const Position& pos = m_positions[c.pixel];
        memcpy(out, pos.text, pos.length);
        out += pos.length;
    }
    // Cuts off what the worst-case size left unused, such as the two spare bytes of a four-digit
    // position.
    data.resize(static_cast<size_t>(out - data.data()));
    return true;
}

// Counts are stored one slot up, so the running sum turns each slot into the first index of its
// bucket. Buckets 5, 2, 5 give start 0 for 2 and 1 for 5, and the two fives land at 1 and 2 in
// their old order. The target must be another list, already of full size.
void PreviewChangeEncoder::SortByKeyBits(const std::vector<Change>& from, std::vector<Change>& to, int shift) {
    uint32_t start[513] = {};
    for (const Change& c : from) {
        ++start[((c.key >> shift) & 511) + 1];
    }
    for (int i = 1; i < 513; ++i) {
        start[i] += start[i - 1];
    }
    for (const Change& c : from) {
        to[start[(c.key >> shift) & 511]++] = c;
    }
}
