#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

// How an overlay model's configuration becomes its pixel grid: the
// configuration is parsed, then checked, then laid out by the builder of its
// layout (horizontal, vertical or custom), which returns the node map. None
// of them touches the configuration.

// What a model's configuration says about its layout.
struct ModelLayout {
    std::string name; // as configured
    std::string type;
    int64_t firstChannel = -1; // 0-based
    int64_t channelCount = 0;
    // The grid before the orientation turns it: strings x nodes for a
    // "Channel" model, the size in pixels for the others.
    int64_t width = 1;
    int64_t height = 1;
    int channelsPerNode = 3;
    int strandsPerString = 1;
    std::string orientation;
    bool topStart = true;
    bool leftStart = true;
    // A custom layout's cells: rows by ';', cells by ',', layers by '|'.
    std::string customData;

    // "Channel" models lay strings over given channels; the others have a
    // size and take channels of their own from 0.
    bool sized() const { return type != "Channel"; }
};

// For each pixel, rows from the top left, the model channels of its red,
// green and blue.
struct ModelNodeMap {
    // An entry that drives no channel.
    static constexpr uint32_t NO_CHANNEL = 0x800000;

    int width = 1;
    int height = 1;
    std::vector<uint32_t> nodes;
};

// Reads the layout; false with error set (the first field of a wrong type)
// when it cannot be read.
bool ParseModelLayout(const Json::Value& source, ModelLayout& layout, std::string& error);
// Empty when the layout can be built, else why not (words for the warning
// that names the model).
std::string CheckModelLayout(const ModelLayout& layout);

// The builders, one per layout, for a checked layout. A custom cell that is
// not a node number gives false with error set.
ModelNodeMap BuildHorizontalNodeMap(const ModelLayout& layout);
ModelNodeMap BuildVerticalNodeMap(const ModelLayout& layout);
bool BuildCustomNodeMap(const ModelLayout& layout, ModelNodeMap& map, std::string& error);
// The builder the layout's orientation names.
bool BuildModelNodeMap(const ModelLayout& layout, ModelNodeMap& map, std::string& error);
