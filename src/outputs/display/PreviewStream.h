#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VirtualDisplayBase.h"

// The texts of the HTTP preview stream: server-sent events in chunked
// transfer encoding, each listing the preview pixels whose colour changed,
// grouped by colour, in a 64-digit alphabet.

// The response head, up to and with the blank line that ends it.
std::string PreviewResponseHead(const std::string& date, const std::string& version);

// A pixel's position: x, then the preview height less y, two digits each;
// three digits each when either does not fit in two.
std::string PreviewPositionText(int x, int y);

// One event: its id and the colour groups.
std::string PreviewEventText(uint64_t id, const std::string& data);

// One chunk of the response body carrying the event.
std::string PreviewChunk(const std::string& event);

// Finds the pixels whose colour changed since the last event and writes
// them as colour groups: the colour key (three digits, 6 bits a
// component), ":", the positions joined by ";"; groups joined by "|", in
// byte order of their keys, positions in map order.
class PreviewChangeEncoder {
public:
    // Positions of the map's pixels, worked out once.
    void SetPixels(const std::vector<virtualDisplayPixel>& pixels, int previewHeight);

    // Compares each pixel's 6-bit colour with the one remembered at its
    // offsets in lastSent, remembers the new one and writes the groups of
    // the changed pixels to data. False, data empty, when none changed.
    bool Encode(const std::vector<virtualDisplayPixel>& pixels, const unsigned char* channelData,
                unsigned char* lastSent, std::string& data);

    int ChangedPixels() const noexcept { return m_changedPixels; }
    int Groups() const noexcept { return m_groups; }

private:
    struct Position {
        char text[6];
        uint8_t length;
    };
    // A changed pixel: its colour key in sorting order and its index.
    struct Change {
        uint32_t key;
        uint32_t pixel;
    };

    // Stable counting sort of the changes by 9 bits of their key.
    static void SortByKeyBits(const std::vector<Change>& from, std::vector<Change>& to, int shift);

    std::vector<Position> m_positions;
    std::vector<Change> m_changes;
    std::vector<Change> m_sorted;
    int m_changedPixels = 0;
    int m_groups = 0;
};
