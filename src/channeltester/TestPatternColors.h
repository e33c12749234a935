#pragma once

#include <string>
#include <vector>

#include "TestPatternBase.h"

// Base of the patterns driven by a "colorPattern": reads and checks the
// setting, and keeps its colour triplets for the pattern to step through.
class TestPatternColors : public TestPatternBase {
public:
    using TestPatternBase::Init;
    // False for an empty colour pattern, which has no colour to show.
    bool Init(Json::Value config) override;
    void DumpConfig() override;

protected:
    // Parses the colour pattern into m_colors and starts at its first colour.
    void LoadColors();

    std::string m_colorPattern;
    std::vector<unsigned char> m_colors;
    int m_patternSize = 0;
    int m_colorIndex = 0;
};
