#pragma once

#include <string>

#include <json/value.h>

// Model descriptions for the overlay tests, benchmarks and fuzzers; kept free
// of the test framework so that every one of them can include it.
namespace overlaytest {

// A "Channel" model description; a w x h matrix laid row by row from the
// top left is channelModel(name, start, w * h * 3, h).
inline Json::Value channelModel(const std::string& name, int start, int count, int strings = 1, int strands = 1,
                                const std::string& orientation = "horizontal", const std::string& corner = "TL") {
    Json::Value m(Json::objectValue);
    m["Name"] = name;
    m["Type"] = "Channel";
    m["StartChannel"] = start;
    m["ChannelCount"] = count;
    m["StringCount"] = strings;
    m["StrandsPerString"] = strands;
    m["Orientation"] = orientation;
    m["StartCorner"] = corner;
    return m;
}

} // namespace overlaytest
