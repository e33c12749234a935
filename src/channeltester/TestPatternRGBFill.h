/*
 * Declares a test pattern configured with three one-byte colour values, 0 until set, that are
 * meant to repeat along the tested channels.
 */
#pragma once

#include "TestPatternBase.h"

// Every tested channel triplet shows one colour.
class TestPatternRGBFill : public TestPatternBase {
public:
    TestPatternRGBFill();
    ~TestPatternRGBFill() override;

    using TestPatternBase::Init;
    bool Init(Json::Value config) override;
    void SetupTest() override;
    void DumpConfig() override;

private:
    unsigned char m_color1 = 0;
    unsigned char m_color2 = 0;
    unsigned char m_color3 = 0;
};
