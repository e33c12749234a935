/*
 * Turns a panel's wiring text into an object that rewrites pixel coordinates into a scan row and a
 * shift-chain position. ParsePanelInterleave picks a block size and a kind, and
 * CreateInterleaveHandler builds the matching handler once the numbers its divisions rely on are
 * checked. The mapping handlers split a column into a block and an offset, then place the block by
 * the row's group. mapCol needs the original row, because mapRow folds away the group that mapCol
 * reads.
 */
#include "PanelInterleave.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>

// Chain start of each 8-pixel block, four per row. Rows 0 and 1 hold the same starts, so only the
// scan address tells them apart.
const int StripeClusterInterleaveHandler::MAPPING[32] = {
    32, 48, 96, 112, 32, 48, 96, 112, 40, 56, 104, 120, 40, 56, 104, 120,
    0,  16, 64, 80,  0,  16, 64, 80,  8,  24, 72,  88,  8,  24, 72,  88,
};

void InterleaveHandlerBase::mapRow(int& row) const {
    // A scan row is driven once per scan period, whichever half it is in.
    while (row >= panelScan) {
        row -= panelScan;
    }
}

void SimpleInterleaveHandler::mapCol(int row, int& col) const {
    const int w = col / interleave;
    const int o = col % interleave;
    int q = row / panelScan;
    if (flip) {
        q = (row & panelScan) ? 0 : (row | panelScan) / panelScan;
    }
    // Later row groups come first in the chain. With height 32, scan 8 and interleave 8, column 10
    // of row 3 goes to 26 and of row 11 to 18; flip swaps the two.
    col = o + interleave * ((panelHeight / panelScan) / 2 - q - 1 + (w * panelHeight / panelScan) / 2);
}

void ZigZagInterleaveHandler::mapCol(int row, int& col) const {
    const int w = col / interleave;
    int o = col % interleave;
    int q = row / panelScan;
    // Tested before interleave 4, so a scan of 2 reverses blocks even at that width instead of
    // swapping groups in odd blocks.
    if (panelScan == 2) {
        if ((row & 2) == 0) {
            o = interleave - 1 - o;
        }
    } else if (interleave == 4) {
        if (w & 1) {
            q = row < panelScan ? (row + panelScan) / panelScan : (row - panelScan) / panelScan;
        }
    } else if (((2 * row / panelScan) & 2) == 0) {
        o = interleave - 1 - o;
    }
    col = o + interleave * (q + (w * panelHeight / panelScan) / 2);
}

void ZigZagClusterInterleaveHandler::mapCol(int row, int& col) const {
    if (panelScan != 2) {
        ZigZagInterleaveHandler::mapCol(row, col);
        return;
    }
    const int w = col / interleave;
    // Row bits 1 and 2 join the block number, whose bits are then reordered. With interleave 8,
    // row 2 and column 10 give e = 5, m = 11 and column 90.
    const int e = w | ((2 * row) & 12);
    const int m = (((e & 8) ? 0 : 1) << 3) | (((e >> 1) & 1) << 2) | ((e & 1) << 1) | ((e >> 2) & 1);
    col = ((col & 7) ^ ((row & 2) == 0 ? 7 : 0)) + 8 * m;
}

void StripeClusterInterleaveHandler::mapCol(int row, int& col) const {
    const int w = col / interleave;
    const int o = col % interleave;
    col = o + MAPPING[(row % 8) * 4 + (w % 4)];
}

PanelInterleave ParsePanelInterleave(const std::string& text) {
    using Kind = PanelInterleave::Kind;
    static const std::map<std::string, PanelInterleave> named = {
        { "4z", { 4, Kind::ZigZag } },        { "8z", { 8, Kind::ZigZag } },       { "16z", { 16, Kind::ZigZag } },
        { "8f", { 8, Kind::SimpleFlip } },    { "16f", { 16, Kind::SimpleFlip } }, { "32f", { 32, Kind::SimpleFlip } },
        { "64f", { 64, Kind::SimpleFlip } },  { "80f", { 80, Kind::SimpleFlip } }, { "8c", { 8, Kind::ZigZagCluster } },
        { "8s", { 8, Kind::StripeCluster } },
    };
    auto found = named.find(text);
    if (found != named.end()) {
        return found->second;
    }
    PanelInterleave result;
    // Returns early so that an absent setting is not marked as guessed.
    if (text.empty()) {
        return result;
    }
    // The leading decimal number, as atoi reads it, kept within int.
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        ++i;
    }
    const size_t digitsStart = i;
    long long value = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
        value = std::min<long long>(value * 10 + (text[i] - '0'), INT_MAX);
        ++i;
    }
    result.interleave = static_cast<int>(negative ? -value : value);
    // "16" is exact, while "8Z", " 16" and "-4" are guesses; the last gives -4, which ends in no
    // mapping.
    result.guessed = i == digitsStart || i != text.size() || digitsStart != 0;
    return result;
}

std::unique_ptr<InterleaveHandler> CreateInterleaveHandler(const PanelInterleave& choice, int panelWidth,
                                                           int panelHeight, int panelScan) {
    using Kind = PanelInterleave::Kind;
    const int i = choice.interleave;
    // Must precede the switch: the handlers divide by both numbers, and mapRow would never finish
    // with a scan of 0.
    if (i <= 0 || panelScan <= 0 || 2 * panelScan == panelHeight) {
        return std::make_unique<NoInterleaveHandler>();
    }
    switch (choice.kind) {
    case Kind::SimpleFlip:
        return std::make_unique<SimpleInterleaveHandler>(i, panelWidth, panelHeight, panelScan, true);
    case Kind::ZigZag:
        return std::make_unique<ZigZagInterleaveHandler>(i, panelWidth, panelHeight, panelScan);
    case Kind::ZigZagCluster:
        return std::make_unique<ZigZagClusterInterleaveHandler>(i, panelWidth, panelHeight, panelScan);
    case Kind::StripeCluster:
        return std::make_unique<StripeClusterInterleaveHandler>(i, panelWidth, panelHeight, panelScan);
    case Kind::Simple:
        break;
    }
    return std::make_unique<SimpleInterleaveHandler>(i, panelWidth, panelHeight, panelScan, false);
}
