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

#include "channeloutputthread.h"
#include "media/MediaTestHelpers.h"
#include "mediaoutput.h"
#include "PlaylistEntryBoth.h"
#include "playback/PlayerFixture.h"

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

// A new media position as the polling loop saw it: the value changed after
// the poll at `beforeNs` and was first seen by the poll at `seenNs`.
struct MediaChange {
    uint64_t beforeNs;
    uint64_t seenNs;
    double seconds;
};

// Widest window between two polls in which a change is placed; a poll that
// came later than this (the test was starved of CPU) cannot say when the
// position moved, and interpolating across it would misplace the clock by up
// to the length of the stall.
constexpr uint64_t kMaxChangeWindowNs = 20'000'000;

// Anchors further apart than this hide what the clock did between them.
constexpr uint64_t kMaxAnchorGapNs = 150'000'000;

// The media clock's anchors: each change placed in the middle of its poll
// window, starved windows left out.
std::vector<MediaSample> clockAnchors(const std::vector<MediaChange>& changes) {
    std::vector<MediaSample> anchors;
    for (const auto& c : changes) {
        if (c.seenNs - c.beforeNs <= kMaxChangeWindowNs) {
            anchors.push_back({ c.beforeNs + (c.seenNs - c.beforeNs) / 2, c.seconds });
        }
    }
    return anchors;
}

// The media clock at a time, interpolated between anchors; NaN outside them
// or where the anchors around it lie so far apart that a stall hides what
// the clock did in between.
double mediaClockAt(const std::vector<MediaSample>& anchors, uint64_t ns) {
    if (anchors.size() < 2 || ns < anchors.front().ns || ns > anchors.back().ns) {
        return NAN;
    }
    auto next = std::upper_bound(anchors.begin(), anchors.end(), ns,
                                 [](uint64_t t, const MediaSample& s) { return t < s.ns; });
    if (next == anchors.end()) {
        return anchors.back().seconds;
    }
    auto prev = next - 1;
    if (next->ns - prev->ns > kMaxAnchorGapNs) {
        return NAN;
    }
    const double share = double(ns - prev->ns) / double(next->ns - prev->ns);
    return prev->seconds + share * (next->seconds - prev->seconds);
}

// Media seconds per wall-clock second over the anchors (least squares).
double deviceRate(const std::vector<MediaSample>& anchors) {
    double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
    for (const auto& a : anchors) {
        const double t = double(a.ns - anchors.front().ns) / 1e9;
        n += 1;
        st += t;
        sv += a.seconds;
        stt += t * t;
        stv += t * a.seconds;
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

    // Steps the entry as the daemon's main loop does while playing, and
    // notes each new media position with the poll window it appeared in.
    std::vector<MediaChange> changes;
    uint64_t lastPollNs = monotonicNs();
    double lastSeconds = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!entry.IsFinished() && std::chrono::steady_clock::now() < deadline) {
        entry.Process();
        const uint64_t now = monotonicNs();
        const double p = mediaOutputStatus.mediaSeconds;
        if (p > 0 && p != lastSeconds) {
            changes.push_back({ lastPollNs, now, p });
            lastSeconds = p;
        }
        lastPollNs = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(entry.IsFinished());
    entry.Stop();
    ASSERT_GT(changes.size(), 10u);
    EXPECT_GT(changes.back().seconds, kMediaSeconds - 0.5);
    const std::vector<MediaSample> anchors = clockAnchors(changes);
    // On a machine so busy that this loop, which asks for the CPU every
    // 10 ms, missed its turn for most of the media, the frames' timing
    // cannot be told from the machine's: nothing is judged then.
    if (anchors.size() * 4 < changes.size() * 3) {
        GTEST_SKIP() << "starved of CPU: " << changes.size() - anchors.size() << " of " << changes.size()
                     << " media positions were seen too late to place";
    }

    const double rate = 1000.0 / kStepMs;
    std::vector<double> offsets;
    int lastIndex = -1;
    for (const auto& frame : recorded()) {
        const int index = sequenceFrameIndex(frame.data, kRecordedChannels);
        if (index < 0) {
            continue;
        }
        // Repeating a frame to wait for the media is fine; going back is not.
        EXPECT_GE(index, lastIndex);
        lastIndex = index;
        const double media = mediaClockAt(anchors, frame.monotonicNs);
        if (!std::isnan(media)) {
            offsets.push_back(index - rate * media);
        }
    }
    // Most of the media's frames were sent while it played: counted over the
    // stretches where the media clock was seen, since a stall of this loop
    // leaves the frames sent meanwhile without a clock to compare with.
    double clockSeconds = 0;
    for (size_t i = 1; i < anchors.size(); ++i) {
        if (anchors[i].ns - anchors[i - 1].ns <= kMaxAnchorGapNs) {
            clockSeconds += double(anchors[i].ns - anchors[i - 1].ns) / 1e9;
        }
    }
    ASSERT_GT(clockSeconds, kMediaSeconds / 2);
    ASSERT_GT(offsets.size(), static_cast<size_t>(rate * clockSeconds * 0.6))
        << "media clock seen for " << clockSeconds << " s";

    std::vector<double> magnitudes;
    for (double o : offsets) {
        magnitudes.push_back(std::fabs(o));
    }
    const double median = percentile(offsets, 0.5);
    const double p80 = percentile(magnitudes, 0.8);
    const double worst = percentile(magnitudes, 1.0);
    const double device = deviceRate(anchors);
    RecordProperty("medianOffsetFrames", std::to_string(median));
    RecordProperty("p80OffsetFrames", std::to_string(p80));
    RecordProperty("worstOffsetFrames", std::to_string(worst));
    std::printf("[ media    ] %s: device at %.3f x wall clock, %zu frames, offset median %+.2f, 80%% within %.2f, "
                "worst %.2f frames\n",
                GetParam().what, device, offsets.size(), median, p80, worst);
    // The correction moves the frame interval by 1% a frame of difference,
    // once a second of media. SDL's disk driver keeps its pace with sleeps,
    // so on a loaded machine it runs several per cent slower than asked; a
    // device that strays further than the correction's first steps follow
    // leaves a transient this short media cannot close, which the bound
    // allows for. Frames that kept to the wall clock instead would be off
    // by the whole drift. With every core busy (the suite runs one test
    // program a core) the frames reach the recorder up to a frame later than
    // on a quiet machine, hence three frames rather than two.
    const double drift = std::fabs(1.0 - device);
    const double allowed = 3.0 + std::max(0.0, drift - 0.05) * rate * kMediaSeconds;
    EXPECT_LE(p80, allowed) << "device drift " << drift;
    EXPECT_LE(worst, allowed + 2.0) << "device drift " << drift;
}

INSTANTIATE_TEST_SUITE_P(Devices, MediaSyncTest,
                         ::testing::Values(DeviceCase{ "DriverPace", "" }, DeviceCase{ "SlowDevice", "48" },
                                           DeviceCase{ "FastDevice", "45" }),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace
