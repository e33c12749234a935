// A sequence played together with its audio, as a playlist's "both" entry
// plays them: the frames that reach the outputs must follow the sound
// device's clock, not the wall clock. SDL's disk driver stands in for the
// sound card; its pace per buffer can be set, which gives a device that runs
// slow or fast against the wall clock.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <json/value.h>

#include "channeloutput/channeloutputthread.h"
#include "mediaoutput/MediaTestHelpers.h"
#include "mediaoutput/mediaoutput.h"
#include "playlist/PlaylistEntryBoth.h"
#include "sequence/PlayerFixture.h"

namespace {

using namespace seqtest;

constexpr double kMediaSeconds = 3.0;
constexpr int kStepMs = 50; // 20 frames a second
constexpr uint32_t kFrames = 100; // longer than the media

uint64_t monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

struct MediaSample {
    uint64_t ns;
    double seconds;
};

// The media clock at a time: the positions the output reported, taken where
// each new value first appeared and interpolated between them. NaN outside.
double mediaClockAt(const std::vector<MediaSample>& changes, uint64_t ns) {
    if (changes.size() < 2 || ns < changes.front().ns || ns > changes.back().ns) {
        return NAN;
    }
    auto next = std::upper_bound(changes.begin(), changes.end(), ns,
                                 [](uint64_t t, const MediaSample& s) { return t < s.ns; });
    if (next == changes.end()) {
        return changes.back().seconds;
    }
    auto prev = next - 1;
    const double share = double(ns - prev->ns) / double(next->ns - prev->ns);
    return prev->seconds + share * (next->seconds - prev->seconds);
}

struct DeviceCase {
    const char* what;
    // The disk driver's wait per 2048-sample buffer, 46.4 ms of audio: its
    // own pace (46) runs 1% fast, 48 about 3% slow, 45 about 3% fast.
    const char* delayMs;
};

class MediaSyncTest : public PlayerTest, public ::testing::WithParamInterface<DeviceCase> {
protected:
    static void SetUpTestSuite() {
        std::filesystem::create_directories(mediaDir() + "/music");
        mediatest::makeSine(mediaDir() + "/music/sync.wav", kMediaSeconds, 44100, 2);
        writeSequence("sync.vseq", kFrames, kRecordedChannels, kStepMs, 2, 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (mediaDir() + "/played.raw").c_str(), 1);
    }
    static void TearDownTestSuite() { unsetenv("SDL_DISKAUDIODELAY"); }

    void SetUp() override {
        PlayerTest::SetUp();
        if (*GetParam().delayMs) {
            setenv("SDL_DISKAUDIODELAY", GetParam().delayMs, 1);
        } else {
            unsetenv("SDL_DISKAUDIODELAY");
        }
    }
};

TEST_P(MediaSyncTest, FramesFollowTheMediaClock) {
    Json::Value config;
    config["type"] = "both";
    config["sequenceName"] = "sync.vseq";
    config["mediaName"] = "sync.wav";
    PlaylistEntryBoth entry(nullptr);
    ASSERT_TRUE(entry.Init(config));
    ASSERT_TRUE(entry.StartPlaying());

    // Steps the entry as the daemon's main loop does while playing.
    std::vector<MediaSample> changes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!entry.IsFinished() && std::chrono::steady_clock::now() < deadline) {
        entry.Process();
        const double p = mediaOutputStatus.mediaSeconds;
        if (p > 0 && (changes.empty() || p != changes.back().seconds)) {
            changes.push_back({ monotonicNs(), p });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(entry.IsFinished());
    entry.Stop();
    ASSERT_GT(changes.size(), 10u);
    EXPECT_GT(changes.back().seconds, kMediaSeconds - 0.5);

    const double rate = 1000.0 / kStepMs;
    std::vector<double> offsets;
    int lastIndex = -1;
    for (const auto& frame : recorded()) {
        const int index = sequenceFrameIndex(frame.data, kRecordedChannels);
        const double media = mediaClockAt(changes, frame.monotonicNs);
        if (index < 0 || std::isnan(media)) {
            continue;
        }
        // Repeating a frame to wait for the media is fine; going back is not.
        EXPECT_GE(index, lastIndex);
        lastIndex = index;
        offsets.push_back(index - rate * media);
    }
    // Most of the media's frames were sent while it played.
    ASSERT_GT(offsets.size(), static_cast<size_t>(rate * kMediaSeconds * 0.7));

    std::vector<double> magnitudes;
    for (double o : offsets) {
        magnitudes.push_back(std::fabs(o));
    }
    std::sort(magnitudes.begin(), magnitudes.end());
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    const double worst = magnitudes.back();
    RecordProperty("medianOffsetFrames", std::to_string(median));
    RecordProperty("worstOffsetFrames", std::to_string(worst));
    std::printf("[ media    ] %s: %zu frames, offset median %+.2f, worst %.2f frames (from %+.2f to %+.2f)\n",
                GetParam().what, offsets.size(), median, worst, sorted.front(), sorted.back());
    EXPECT_LE(worst, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Devices, MediaSyncTest,
                         ::testing::Values(DeviceCase{ "DriverPace", "" }, DeviceCase{ "SlowDevice", "48" },
                                           DeviceCase{ "FastDevice", "45" }),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace
