#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ChannelLimits.h"
#include "ChannelOutputSetup.h"
#include "settings.h"
#include "support/RecordedFrames.h"
#include "support/TestSupport.h"

namespace zuvtest {

// A media directory whose only output, the recording plug-in, covers the
// first `channels` channels, so channel sets are cut at that channel; and a
// channel-data buffer of the daemon's size.
class OutputsFixture : public ::testing::Test {
protected:
    explicit OutputsFixture(int channels = 100) : m_channels(channels) {}

    void SetUp() override {
        setZUVMediaDir(dir.path());
        WriteRecordingOutputConfig(dir.path(), m_channels, dir.file("frames"));
        InitializeChannelOutputs();
        buffer.assign(ZUV_MAX_CHANNELS + 8, 0);
    }
    void TearDown() override {
        CloseChannelOutputs();
        channelOutputs.clear();
    }

    std::vector<int> channels(int first, int count) const {
        return std::vector<int>(buffer.begin() + first, buffer.begin() + first + count);
    }

    TempDir dir;
    std::vector<unsigned char> buffer;

private:
    int m_channels;
};

} // namespace zuvtest
