#pragma once

// The panel walls the panel-output benchmarks draw: `outputs` chains of
// `chain` panels each, a chain a row of the picture; odd outputs hang upside
// down and every other panel takes GRB, so every map and order is exercised.

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

inline Json::Value PanelGridConfig(const std::string& type, int outputs, int chain, int width, int height) {
    Json::Value config;
    config["type"] = type;
    config["panelWidth"] = width;
    config["panelHeight"] = height;
    config["gamma"] = "2.2";
    for (int o = 0; o < outputs; ++o) {
        for (int p = 0; p < chain; ++p) {
            Json::Value panel;
            panel["outputNumber"] = o;
            panel["panelNumber"] = p;
            panel["xOffset"] = p * width;
            panel["yOffset"] = o * height;
            panel["orientation"] = (o % 2) ? "U" : "N";
            panel["colorOrder"] = (p % 2) ? "GRB" : "RGB";
            config["panels"].append(panel);
        }
    }
    return config;
}

// A channel buffer of `size` bytes whose first `used` bytes all differ from
// their neighbours.
inline std::vector<unsigned char> PatternChannels(size_t size, size_t used) {
    std::vector<unsigned char> channels(size);
    for (size_t i = 0; i < used && i < size; ++i) {
        channels[i] = static_cast<unsigned char>(i * 7);
    }
    return channels;
}
