/*
 * Turns a test configuration into channel ranges and lays a packed buffer of test values over them
 * in every frame. Init resolves the channel set and, when something changed, calls the virtual
 * SetupTest, where patterns fill the buffer. OverlayTestData then copies the buffer out range by
 * range and calls the virtual CycleData when the cycle time is up. The ranges and the channel
 * count have to change together, because fills go by the count and copies by the ranges.
 */
#include "TestPatternBase.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "ChannelLimits.h"
#include "ChannelOutputSetup.h"
#include "JsonFieldReader.h"
#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "common.h"
#include "log.h"

namespace {

// A cycle time below this would divide by zero in the output tests and
// means "step every frame" anyway.
constexpr int MIN_CYCLE_MS = 1;

// Leading decimal digits as a number, saturating; no digits read as 0.
int64_t leadingNumber(const std::string& text) {
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        // Capping at each digit keeps the next multiplication far inside 64 bits, however long the
        // text is. "12abc" gives 12.
        v = std::min<int64_t>(v * 10 + (c - '0'), INT_MAX);
    }
    return v;
}

std::string trimmed(const std::string& text) {
    const auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return std::string();
    }
    const auto e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

} // namespace

int64_t TestPatternTimeMicros() {
    // The steady clock ignores changes to the wall clock, so setting the time neither stalls nor
    // rushes a pattern. Only differences between two readings mean anything.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<unsigned char> ParseColorPattern(const std::string& pattern) {
    std::vector<unsigned char> bytes;
    // Each piece takes two characters even when a bad digit cuts it short, so later bytes keep
    // their place. "FF00F" gives 255, 0, 15, and "FF00" is padded to 255, 0, 0.
    for (size_t i = 0; i < pattern.size(); i += 2) {
        // Leading hexadecimal digits of the piece; none gives 0.
        int v = 0;
        for (size_t j = i; j < std::min(i + 2, pattern.size()); ++j) {
            const int d = HexDigitValue(pattern[j]);
            if (d < 0) {
                break;
            }
            v = v * 16 + d;
        }
        bytes.push_back(static_cast<unsigned char>(v));
    }
    while (bytes.size() % 3) {
        bytes.push_back(0);
    }
    return bytes;
}

TestPatternBase::TestPatternBase() : m_testData(std::make_unique<unsigned char[]>(TEST_DATA_SIZE)) {
    LogExcess(VB_CHANNELOUT, "TestPatternBase::TestPatternBase()\n");
}

TestPatternBase::~TestPatternBase() {
    LogExcess(VB_CHANNELOUT, "TestPatternBase::~TestPatternBase()\n");
}

bool TestPatternBase::Init(const std::string& configStr) {
    Json::Value config;
    if (!LoadJsonFromString(configStr, config)) {
        LogErr(VB_CHANNELOUT, "Error parsing Test Pattern config string: '%s'\n", LogExcerpt(configStr).c_str());
        return false;
    }
    // Virtual call, so the derived pattern reads its own settings first. Text that cannot be
    // parsed returns before this and leaves the pattern as it was.
    return Init(config);
}

// Expects a derived Init to have cleared m_configChanged and set it again if its own settings
// differ; here it is only ever raised.
bool TestPatternBase::Init(Json::Value config) {
    JsonFieldReader reader(config);
    int cycleMS = reader.getInt("cycleMS", 0);
    if (cycleMS < MIN_CYCLE_MS) {
        LogWarn(VB_CHANNELOUT, "Test pattern cycle time of %d ms raised to %d ms\n", cycleMS, MIN_CYCLE_MS);
        cycleMS = MIN_CYCLE_MS;
    }
    // An unchanged cycle time leaves the running deadline alone, so sending the same configuration
    // again does not delay the next step.
    if (cycleMS != m_cycleMS) {
        m_cycleMS = cycleMS;
        m_nextCycleTime = TestPatternTimeMicros() + static_cast<int64_t>(m_cycleMS) * 1000;
    }

    if (reader.has("channelSet")) {
        const std::string channelSet = reader.getString("channelSet");
        if (channelSet != m_channelSet) {
            m_channelSet = channelSet;
            SetChannelSet(m_channelSet);
            m_configChanged = true;
        }
    } else if (!m_channelSet.empty()) {
        m_channelSet.clear();
        m_testRanges.clear();
        m_channelCount = 0;
        m_configChanged = true;
    }

    // Comes after the ranges are settled, because the fills depend on m_channelCount.
    if (m_configChanged) {
        SetupTest();
    }
    // Also revives a pattern that DisableTest had switched to writing zeros.
    m_testEnabled = true;
    DumpConfig();
    return true;
}

void TestPatternBase::SetChannelSet(const std::string& channelSet) {
    int64_t highest = 8;
    for (const ChannelRange& r : GetOutputRanges(true)) {
        // The second value of a range is a count, so a start of 0 with 512 channels ends at 511.
        highest = std::max<int64_t>(highest, static_cast<int64_t>(r.first) + r.second - 1);
    }
    // Whatever the outputs say, the ranges stay inside the channel-data buffer.
    highest = std::min<int64_t>(highest, ZUV_MAX_CHANNELS - 1);

    m_testRanges.clear();
    m_channelCount = 0;

    for (const std::string& rawElement : split(channelSet, ';')) {
        const std::string element = trimmed(rawElement);
        if (element.empty()) {
            continue;
        }
        int64_t first;
        int64_t last;
        // A model name is tried before the number form, so a name containing '-' is not split.
        if (PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(element)) {
            first = model->getStartChannel();
            last = first + static_cast<int64_t>(model->getChannelCount()) - 1;
        } else {
            const std::vector<std::string> parts = split(element, '-');
            const int64_t a = parts.empty() ? 0 : leadingNumber(trimmed(parts[0]));
            // The text counts channels from 1 and the ranges from 0: "10-20" becomes 9 to 19,
            // eleven channels. A 0 stays 0 and so means the same as 1.
            first = a >= 1 ? a - 1 : a;
            if (parts.size() > 1) {
                const int64_t b = leadingNumber(trimmed(parts[1]));
                last = b > 0 ? b - 1 : b;
            } else {
                last = first;
            }
        }
        if (first < 0 || first > highest) {
            LogWarn(VB_CHANNELOUT,
                    "Test channel set element '%s' lies beyond the highest output channel %lld, skipped\n",
                    element.c_str(), static_cast<long long>(highest + 1));
            continue;
        }
        // A range that starts inside the outputs but runs past them is shortened, not skipped. A
        // reversed one such as "5-3" gives 4 to 2 and shrinks to the single channel 4.
        last = std::min(last, highest);
        if (last < first) {
            last = first;
        }
        // Repeated or overlapping ranges each take room in the packed test
        // data, so the total is held to the size of the channel-data buffer.
        const int64_t room = static_cast<int64_t>(ZUV_MAX_CHANNELS) - m_channelCount;
        if (room <= 0) {
            LogWarn(VB_CHANNELOUT, "Test channel set '%s' is larger than the channel buffer, the rest is skipped\n",
                    channelSet.c_str());
            break;
        }
        if (last - first + 1 > room) {
            last = first + room - 1;
        }
        // The order of this list is also the order of the values in the packed buffer.
        m_testRanges.emplace_back(static_cast<int>(first), static_cast<int>(last));
        m_channelCount += static_cast<int>(last - first + 1);
    }
}

// Overrides fill the buffer and then call this, so the first step stays up for a full cycle.
void TestPatternBase::SetupTest() {
    m_nextCycleTime = TestPatternTimeMicros() + static_cast<int64_t>(m_cycleMS) * 1000;
}

bool TestPatternBase::OverlayTestData(unsigned char* channelData) {
    if (m_testEnabled) {
        const unsigned char* src = m_testData.get();
        for (const auto& [first, last] : m_testRanges) {
            const size_t length = static_cast<size_t>(last - first + 1);
            memcpy(channelData + first, src, length);
            // The source moves on by the range length only, as the buffer has no gaps between
            // ranges.
            src += length;
        }
        const int64_t now = TestPatternTimeMicros();
        if (now >= m_nextCycleTime) {
            CycleData();
            // Counted from now and not from the missed deadline, so a late frame causes one step
            // and no burst to catch up. With a 100 ms cycle and frames every 40 ms, steps fall at
            // 120 and 240 ms.
            m_nextCycleTime = now + static_cast<int64_t>(m_cycleMS) * 1000;
        }
    } else {
        for (const auto& [first, last] : m_testRanges) {
            memset(channelData + first, 0, static_cast<size_t>(last - first + 1));
        }
    }
    return true;
}

void TestPatternBase::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "TestPatternBase::DumpConfig()\n");
    LogDebug(VB_CHANNELOUT, "    cycleMS     : %d\n", m_cycleMS);
    LogDebug(VB_CHANNELOUT, "    channelSet  : %s\n", m_channelSet.c_str());
    LogDebug(VB_CHANNELOUT, "    channelCount: %d\n", m_channelCount);
    for (const auto& [first, last] : m_testRanges) {
        // Logged counting from 1, as in the channel set text.
        LogDebug(VB_CHANNELOUT, "                : %d-%d\n", first + 1, last + 1);
    }
}

void TestPatternBase::ZeroTestData() {
    // Clears only the current channel count, so a pattern that raises the count must do so first.
    memset(m_testData.get(), 0, static_cast<size_t>(m_channelCount));
}

void TestPatternBase::FillTriplets(const unsigned char* rgb) {
    unsigned char* d = m_testData.get();
    // Writes whole triplets: a count of 4 fills 6 bytes, two past the count, which the spare room
    // in the buffer takes up.
    for (int i = 0; i < m_channelCount; i += 3) {
        d[i] = rgb[0];
        d[i + 1] = rgb[1];
        d[i + 2] = rgb[2];
    }
}
