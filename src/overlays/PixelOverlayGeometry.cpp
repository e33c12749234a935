/*
 * Turns a model's JSON description into a map from pixels to the channels that drive their red,
 * green and blue. ParseModelLayout fills a ModelLayout, CheckModelLayout names the reason a layout
 * cannot be used, and BuildModelNodeMap picks a builder by orientation. The builders do not repeat
 * the size checks, so a layout has to pass them first. All builders write through NodeWriter,
 * which numbers channels from the model's own first channel, starting at 0.
 */
#include "PixelOverlayGeometry.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "common.h"

namespace {

// Custom-layout node numbers above this drive no channel.
constexpr int64_t CUSTOM_NODE_LIMIT = 0x800008;

// A custom-layout cell as a decimal integer: leading blanks and a sign, then
// digits; what follows the digits is ignored.
bool parseCell(const std::string& cell, int64_t& value) {
    size_t i = 0;
    while (i < cell.size() && isspace((unsigned char)cell[i])) {
        ++i;
    }
    bool negative = false;
    if (i < cell.size() && (cell[i] == '-' || cell[i] == '+')) {
        negative = cell[i] == '-';
        ++i;
    }
    // Blanks or a sign alone are not a number.
    if (i >= cell.size() || !isdigit((unsigned char)cell[i])) {
        return false;
    }
    int64_t v = 0;
    for (; i < cell.size() && isdigit((unsigned char)cell[i]); ++i) {
        // Cannot overflow, because the caller passes at most ten characters. The range check below
        // still matters: "9999999999" is refused.
        v = v * 10 + (cell[i] - '0');
    }
    value = negative ? -v : v;
    return value >= INT_MIN && value <= INT_MAX;
}

// Fills a map's entries from node numbers: the first three channels of a
// node drive red, green and blue, and never a channel outside the model.
class NodeWriter {
public:
    // Sizes the map and marks every entry as without a channel, so pixels never set stay undriven.
    // Keeps a reference to the map, which must outlive the writer.
    NodeWriter(const ModelLayout& layout, ModelNodeMap& map, int64_t width, int64_t height) :
        m_map(map),
        m_channelsPerNode(layout.channelsPerNode),
        m_components(std::min(layout.channelsPerNode, 3)),
        m_channelCount(layout.channelCount) {
        map.width = (int)width;
        map.height = (int)height;
        map.nodes.assign((size_t)(width * height * 3), ModelNodeMap::NO_CHANNEL);
    }

    // The pixel index is row * width + column, and the caller must keep it inside the map.
    void set(int64_t pixel, int64_t node) {
        for (int c = 0; c < 3; ++c) {
            m_map.nodes[pixel * 3 + c] = entry(node, c);
        }
    }

private:
    uint32_t entry(int64_t node, int c) const {
        // A node with one channel drives red only; with four, the fourth is skipped but still
        // counts in the spacing between nodes.
        if (c >= m_components) {
            return ModelNodeMap::NO_CHANNEL;
        }
        // With 4 channels per node, node 5 has its third component at 5 * 4 + 2 = 22. A negative
        // node gives a negative channel, which the next line turns into no channel.
        const int64_t channel = node * m_channelsPerNode + c;
        return channel >= 0 && channel < m_channelCount ? (uint32_t)channel : ModelNodeMap::NO_CHANNEL;
    }

    ModelNodeMap& m_map;
    const int m_channelsPerNode;
    const int m_components;
    const int64_t m_channelCount;
};

// Rows (or columns) alternate direction within a string's strands.
int strandParity(const ModelLayout& layout, int64_t i) {
    // At least one, so the modulo cannot divide by zero. The count restarts with each string: with
    // 3 strands, rows 0 to 5 give 0, 1, 0, 0, 1, 0.
    const int64_t strands = std::max(layout.strandsPerString, 1);
    return (int)((i % strands) & 1);
}

// A w x h map whose strands run along its rows, or down its columns. The
// first strand is the first row (column) when fromFirst; the direction of
// each strand follows its parity, turned by startForward.
ModelNodeMap buildStrandGrid(const ModelLayout& layout, int64_t w, int64_t h, bool columns, bool fromFirst,
                             bool startForward) {
    ModelNodeMap map;
    NodeWriter nodes(layout, map, w, h);
    const int64_t strands = columns ? w : h;
    const int64_t length = columns ? h : w;
    for (int64_t j = 0; j < strands; ++j) {
        const int64_t strand = fromFirst ? j : strands - 1 - j;
        // For a 4 x 2 map by rows, from the first strand, starting forward with 2 strands per
        // string, row 0 holds nodes 0 1 2 3 and row 1 holds 7 6 5 4. With 1 strand per string both
        // rows run forward.
        const bool forward = strandParity(layout, j) != (startForward ? 1 : 0);
        for (int64_t k = 0; k < length; ++k) {
            // The pixel index stays row-major in both cases; only the roles of j and k swap.
            nodes.set(columns ? k * w + j : j * w + k, strand * length + (forward ? k : length - 1 - k));
        }
    }
    return map;
}

} // namespace

bool ParseModelLayout(const Json::Value& source, ModelLayout& layout, std::string& error) {
    JsonFieldReader reader(source);
    layout.name = reader.getString("Name");
    layout.type = reader.getString("Type");
    // StartChannel counts from 1, firstChannel from 0. A missing value becomes -1, which
    // CheckModelLayout refuses for a model without its own size.
    layout.firstChannel = (int64_t)reader.getInt("StartChannel", 0) - 1;
    layout.channelCount = reader.getInt("ChannelCount", 0);
    const int strings = reader.getInt("StringCount", 0, 0);
    layout.strandsPerString = reader.getInt("StrandsPerString", 0, 0);
    layout.orientation = reader.getString("Orientation");
    const std::string corner = reader.getString("StartCorner");
    layout.channelsPerNode =
        reader.has("ChannelCountPerNode") ? reader.getInt("ChannelCountPerNode", 3, 0, ZUV_MAX_CHANNELS) : 3;
    // Zero would divide by zero in the width below.
    if (layout.channelsPerNode == 0) {
        layout.channelsPerNode = 1;
    }
    if (!layout.sized()) {
        // The size follows from the wiring: 2 strings of 5 strands give height 10, and 300
        // channels at 3 per node give 100 nodes, so width 10. The minimum of 1 keeps the division
        // for the width valid.
        layout.height = std::max<int64_t>((int64_t)strings * layout.strandsPerString, 1);
        layout.width = std::max<int64_t>((layout.channelCount / layout.channelsPerNode) / layout.height, 1);
        layout.topStart = !corner.empty() && corner[0] == 'T';
        layout.leftStart = corner.size() > 1 && corner[1] == 'L';
        // Absent or non-text data is no error; the fallback has only empty cells and so drives no
        // channel.
        layout.customData = source.isObject() && source.isMember("data") && source["data"].isString()
                                ? source["data"].asString()
                                : std::string(",;,");
    } else {
        layout.width = reader.getInt("Width", 0, 0);
        layout.height = reader.getInt("Height", 0, 0);
        if (reader.has("PixelSize")) {
            // A pixel size below one cannot divide; it means one.
            const int pixelSize = reader.getInt("PixelSize", 1);
            if (pixelSize > 1) {
                // Integer division drops the remainder: 200 x 100 at size 3 gives 66 x 33. A pixel
                // size above the width gives 0, which CheckModelLayout refuses.
                layout.width /= pixelSize;
                layout.height /= pixelSize;
            }
        }
        // A sized model ignores the wiring fields read above. Its nodes run left to right in each
        // row from the top, so node = row * width + column.
        layout.channelCount = layout.width * layout.height * layout.channelsPerNode;
        layout.firstChannel = 0;
        layout.orientation = "horizontal";
        layout.strandsPerString = 1;
        layout.topStart = layout.leftStart = true;
    }
    // Reading errors are tested once, after all fields, so on failure the layout is already filled
    // but must not be used.
    if (!reader.ok()) {
        error = reader.error();
        return false;
    }
    return true;
}

// An empty result means the layout can be used; otherwise the text is a reason worded to follow
// the model's mention.
std::string CheckModelLayout(const ModelLayout& layout) {
    if (layout.name.empty()) {
        return "it has no name";
    }
    if (layout.sized()) {
        if (layout.width < 1 || layout.height < 1) {
            return "its size is zero";
        }
        if (layout.channelCount > ZUV_MAX_CHANNELS) {
            return "its size is too large";
        }
        return std::string();
    }
    if (layout.firstChannel < 0) {
        return "its StartChannel is below 1";
    }
    if (layout.channelCount < 1) {
        return "it has no channels";
    }
    // The zero-based first channel plus the count is the last channel counted from 1: StartChannel
    // 10 with 3 channels gives 9 + 3 = 12.
    if (layout.firstChannel + layout.channelCount > ZUV_MAX_CHANNELS) {
        return "its channels run past channel " + std::to_string(ZUV_MAX_CHANNELS);
    }
    // The height comes from the string counts, not the channels, and the width is at least 1, so
    // few channels could still ask for a huge map.
    if (layout.height > ZUV_MAX_CHANNELS) {
        return "it has too many strings";
    }
    return std::string();
}

ModelNodeMap BuildHorizontalNodeMap(const ModelLayout& layout) {
    // The top or bottom start picks the row of the first strand, left or right its direction.
    return buildStrandGrid(layout, layout.width, layout.height, false, layout.topStart, layout.leftStart);
}

ModelNodeMap BuildVerticalNodeMap(const ModelLayout& layout) {
    // The strings run down the columns: the grid turns.
    return buildStrandGrid(layout, layout.height, layout.width, true, layout.leftStart, layout.topStart);
}

bool BuildCustomNodeMap(const ModelLayout& layout, ModelNodeMap& map, std::string& error) {
    std::vector<std::vector<std::string>> grid;
    for (const std::string& layer : split(layout.customData, '|')) {
        for (const std::string& row : split(layer, ';')) {
            // Layers are stacked below each other: two layers of 3 rows give a map 6 high. Rows
            // may differ in length; the longest sets the width and the rest of a shorter row stays
            // undriven.
            grid.push_back(split(row, ','));
        }
    }
    const int64_t h = std::max<int64_t>((int64_t)grid.size(), 1);
    int64_t w = 1;
    for (const auto& row : grid) {
        w = std::max<int64_t>(w, (int64_t)row.size());
    }
    NodeWriter nodes(layout, map, w, h);
    for (size_t j = 0; j < grid.size(); ++j) {
        for (size_t k = 0; k < grid[j].size(); ++k) {
            const std::string& cell = grid[j][k];
            // Empty and overlong cells leave their pixel undriven, while a short cell that is not
            // a number fails the whole map.
            if (cell.empty() || cell.size() > 10) {
                continue;
            }
            int64_t node = 0;
            if (!parseCell(cell, node)) {
                error = "its custom layout cell '" + cell + "' is not a node number";
                return false;
            }
            // -1 marks a cell without a node. Node numbers are used as they stand, counted from 0.
            if (node != -1 && node <= CUSTOM_NODE_LIMIT) {
                nodes.set((int64_t)j * w + (int64_t)k, node);
            }
        }
    }
    return true;
}

bool BuildModelNodeMap(const ModelLayout& layout, ModelNodeMap& map, std::string& error) {
    const std::string& o = layout.orientation;
    if (o == "C" || o == "custom") {
        return BuildCustomNodeMap(layout, map, error);
    }
    // An orientation not recognised, even an empty one, is treated as horizontal. Only the custom
    // layout can fail.
    map = o == "V" || o == "vertical" ? BuildVerticalNodeMap(layout) : BuildHorizontalNodeMap(layout);
    return true;
}
