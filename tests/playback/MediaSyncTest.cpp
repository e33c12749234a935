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

#include "PlaylistEntryBoth.h"
#include "channeloutputthread.h"
#include "media/MediaTestHelpers.h"
#include "mediaoutput.h"
#include "playback/PlayerFixture.h"

namespace {

using namespace seqtest;

constexpr double kMediaSeconds = 6.0;
constexpr int kStepMs = 50;       // 20 frames a second
constexpr uint32_t kFrames = 200; // longer than the media

uint64_t monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

// The media clock as the player read it: the position computed by one
// Process() call, which began at `beforeNs` and returned at `afterNs`.
struct MediaReading {
    uint64_t beforeNs;
    uint64_t afterNs;
    double seconds;
};

// Longest Process() call whose reading is judged: a call that took longer
// (the test was starved of CPU in it) cannot say when its position held.
constexpr uint64_t kMaxReadingNs = 5'000'000;

// Media seconds per wall-clock second over the readings (least squares).
double deviceRate(const std::vector<MediaReading>& readings) {
    double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
    for (const auto& r : readings) {
        const double t = double(r.afterNs - readings.front().afterNs) / 1e9;
        n += 1;
        st += t;
        sv += r.seconds;
        stt += t * t;
        stv += t * r.seconds;
    }
    const double den = n * stt - st * st;
    return den > 0 ? (n * stv - st * sv) / den : NAN;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, static_cast<size_t>(share * double(values.size())));
    return values[i];
}

struct DeviceCase {
    const char* what;
    // The disk driver's wait per 2048-sample buffer, 46.4 ms of audio: its
    // own pace (46) runs 1% fast, 60 about 23% slow, 36 about 29% fast
    // (less on a loaded machine, where its sleeps overrun).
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

    // Steps the entry as the daemon's main loop does while playing, and
    // keeps each media position the player read with the moment it read it.
    // Each reading is judged on its own against the frame on the outputs at
    // that moment, so a stall of this loop only leaves fewer readings.
    std::vector<MediaReading> readings;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!entry.IsFinished() && std::chrono::steady_clock::now() < deadline) {
        const uint64_t before = monotonicNs();
        entry.Process();
        const uint64_t after = monotonicNs();
        const double p = mediaOutputStatus.mediaSeconds;
        if (p > 0 && after - before <= kMaxReadingNs) {
            readings.push_back({ before, after, p });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(entry.IsFinished());
    entry.Stop();
    ASSERT_GT(readings.size(), 20u);
    EXPECT_GT(readings.back().seconds, kMediaSeconds - 0.5);

    const double rate = 1000.0 / kStepMs;
    std::vector<zuvtest::RecordedFrame> frames;
    std::vector<int> indices;
    int lastIndex = -1;
    for (const auto& frame : recorded()) {
        const int index = sequenceFrameIndex(frame.data, kRecordedChannels);
        if (index < 0) {
            continue;
        }
        // Repeating a frame to wait for the media is fine; going back is not.
        EXPECT_GE(index, lastIndex);
        lastIndex = index;
        frames.push_back(frame);
        indices.push_back(index);
    }
    // Most of the media's frames were sent while it played.
    ASSERT_GT(frames.size(), static_cast<size_t>(rate * kMediaSeconds * 0.6));

    // For each reading, the frame on the outputs when it was taken: the last
    // one sent before the call began, advanced by the part of a frame
    // interval since it was sent (at most one: a frame sent late is late).
    std::vector<double> offsets;
    std::vector<double> endOffsets; // over the media's last second and a half
    size_t next = 0;
    for (const auto& r : readings) {
        while (next < frames.size() && frames[next].monotonicNs <= r.beforeNs) {
            ++next;
        }
        if (next == 0 || next == frames.size()) {
            continue;
        }
        const auto& shown = frames[next - 1];
        const double since = std::min(1.0, double(r.beforeNs - shown.monotonicNs) / 1e9 * rate);
        offsets.push_back(indices[next - 1] + since - rate * r.seconds);
        if (r.seconds >= kMediaSeconds - 1.5) {
            endOffsets.push_back(std::fabs(offsets.back()));
        }
    }
    ASSERT_GT(offsets.size(), 20u);
    ASSERT_GT(endOffsets.size(), 10u);

    std::vector<double> magnitudes;
    for (double o : offsets) {
        magnitudes.push_back(std::fabs(o));
    }
    const double median = percentile(offsets, 0.5);
    const double p80 = percentile(magnitudes, 0.8);
    const double p90 = percentile(magnitudes, 0.9);
    const double worst = percentile(magnitudes, 1.0);
    const double atEnd = percentile(endOffsets, 0.5);
    const double device = deviceRate(readings);
    RecordProperty("medianOffsetFrames", std::to_string(median));
    RecordProperty("p80OffsetFrames", std::to_string(p80));
    RecordProperty("p90OffsetFrames", std::to_string(p90));
    RecordProperty("worstOffsetFrames", std::to_string(worst));
    RecordProperty("endOffsetFrames", std::to_string(atEnd));
    std::printf("[ media    ] %s: device at %.3f x wall clock, %zu readings, offset median %+.2f, 80%% within %.2f, "
                "90%% within %.2f, worst %.2f, at the end %.2f frames\n",
                GetParam().what, device, offsets.size(), median, p80, p90, worst, atEnd);
    // How near the frames keep to the media is the machine's as much as the
    // player's: the correction looks once a second of media, skips frames
    // only beyond four and lets a device that strays lead or trail by a few
    // frames, and on a loaded machine SDL's disk driver, which keeps its pace
    // with sleeps, strays less or more than asked while the frames reach the
    // outputs late. What no load explains is frames that keep to the wall
    // clock: by the end of the media they are off by nearly the whole drift,
    // which the devices make large on purpose (20 to 35 frames here, against
    // 3 to 10 once corrected). Half of it, and a margin for a player that
    // began its frames a little off, tells the two apart.
    const double drift = std::fabs(1.0 - device);
    const double uncorrected = drift * rate * kMediaSeconds;
    EXPECT_LE(atEnd, 4.0 + uncorrected / 2.0) << "device drift " << drift;
    // Nor do the frames stray further than uncorrected ones would, beyond a
    // stalled frame or two: a correction the wrong way or one that
    // overshoots.
    EXPECT_LE(p90, 5.0 + uncorrected) << "device drift " << drift;
}

INSTANTIATE_TEST_SUITE_P(Devices, MediaSyncTest,
                         ::testing::Values(DeviceCase{ "DriverPace", "" }, DeviceCase{ "SlowDevice", "60" },
                                           DeviceCase{ "FastDevice", "36" }),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace
