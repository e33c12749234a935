#include "SDLOut.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <thread>

#include "MediaPlayers.h"
#include "PixelOverlay.h"
#include "channeloutputthread.h"
#include "media/MediaTestHelpers.h"
#include "mediaoutput.h"
#include "overlays/ChannelModel.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

// Plays through SDL's disk audio driver, which writes what the device
// plays to a file at the device's pace.
class SDLOutputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files = new zuvtest::TempDir();
        std::filesystem::create_directories(files->file("music"));
        std::filesystem::create_directories(files->file("videos"));
        mediatest::makeSine(files->file("music/tone.wav"), 1.5, 44100, 2);
        setenv("SDL_AUDIODRIVER", "disk", 1);
    }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    void SetUp() override {
        setZUVMediaDir(files->path());
        setenv("SDL_DISKAUDIOFILE", files->file("played.raw").c_str(), 1);
    }
    void TearDown() override {
        SetSetting("AudioFormat", "0");
        setZUVMediaDir("");
    }

    // Plays to the end, stepping the position as the main loop does, and
    // returns what the device played.
    std::vector<uint8_t> playToEnd(SDLOutput& out, int msTime, std::vector<float>* positions = nullptr) {
        EXPECT_TRUE(out.Start(msTime));
        EXPECT_EQ(status.status, 1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (out.Process() && std::chrono::steady_clock::now() < deadline) {
            if (positions) {
                positions->push_back(status.mediaSeconds);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(status.status, 0);
        out.Close(); // the disk driver writes its file out on close
        std::string raw = zuvtest::readFile(files->file("played.raw"));
        return std::vector<uint8_t>(raw.begin(), raw.end());
    }

    // Where ref[from...] begins in what was played (silence may lead).
    static long findStart(const std::vector<uint8_t>& played, const std::vector<uint8_t>& ref, size_t from) {
        const size_t window = 256;
        auto it = std::search(played.begin(), played.end(), ref.begin() + from, ref.begin() + from + window);
        return it == played.end() ? -1 : (long)(it - played.begin());
    }

    MediaOutputStatus status;
    static zuvtest::TempDir* files;
};
zuvtest::TempDir* SDLOutputTest::files = nullptr;

TEST_F(SDLOutputTest, PlaysEverySampleAndFollowsTheAudioClock) {
    std::vector<uint8_t> ref = mediatest::decodeAudio(files->file("music/tone.wav"), "s16le", 44100, 2);
    SDLOutput out("tone.wav", &status, "");
    EXPECT_EQ(status.secondsRemaining, 1);
    EXPECT_EQ(status.secondsTotal, 1);
    std::vector<float> positions;
    std::vector<uint8_t> played = playToEnd(out, 0, &positions);

    long start = findStart(played, ref, 0);
    ASSERT_GE(start, 0);
    ASSERT_GE(played.size(), start + ref.size());
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), played.begin() + start));

    ASSERT_GT(positions.size(), 10u);
    for (size_t i = 1; i < positions.size(); i++) {
        EXPECT_GE(positions[i], positions[i - 1]);
    }
    EXPECT_NEAR(positions.back(), 1.5, 0.2);
}

// Odd offsets still play whole sample frames from the right one on.
TEST_F(SDLOutputTest, StartOffsetPlaysFromThere) {
    std::vector<uint8_t> ref = mediatest::decodeAudio(files->file("music/tone.wav"), "s16le", 44100, 2);
    SDLOutput out("tone.wav", &status, "");
    std::vector<float> positions;
    std::vector<uint8_t> played = playToEnd(out, 1003, &positions);
    size_t from = 44100 * 1003 / 1000 * 4;
    long start = findStart(played, ref, from);
    ASSERT_GE(start, 0);
    ASSERT_GE(played.size(), start + (ref.size() - from));
    EXPECT_TRUE(std::equal(ref.begin() + from, ref.end(), played.begin() + start));
    ASSERT_FALSE(positions.empty());
    EXPECT_GE(positions.front(), 0.9);
}

// "AudioFormat" 5 opens 48000 Hz signed 32-bit; the tone is resampled.
TEST_F(SDLOutputTest, AudioFormatSettingChoosesTheDeviceFormat) {
    SetSetting("AudioFormat", "5");
    std::vector<uint8_t> ref = mediatest::decodeAudio(files->file("music/tone.wav"), "s32le", 48000, 2);
    SDLOutput out("tone.wav", &status, "");
    std::vector<uint8_t> played = playToEnd(out, 0);
    long start = findStart(played, ref, 4096);
    ASSERT_GE(start, 0);
    // Within 1e-3 of full scale, sample by sample.
    size_t n = std::min(ref.size() - 4096, played.size() - start);
    ASSERT_GT(n, ref.size() / 2);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        int32_t a, b;
        memcpy(&a, &ref[4096 + i], 4);
        memcpy(&b, &played[start + i], 4);
        ASSERT_LE(std::abs((double)a - b) / 2147483648.0, 1e-3) << i;
    }
}

TEST_F(SDLOutputTest, SamplesOfThePlayingAudioAreReadable) {
    SDLOutput out("tone.wav", &status, "");
    ASSERT_TRUE(out.Start(0));
    float samples[512];
    int rate = 0;
    ASSERT_TRUE(SDLOutput::GetAudioSamples(samples, 512, rate));
    EXPECT_EQ(rate, 44100);
    float peak = 0;
    for (float s : samples) {
        EXPECT_LE(std::fabs(s), 1.0f);
        peak = std::max(peak, std::fabs(s));
    }
    EXPECT_GT(peak, 0.05f);
    EXPECT_FALSE(SDLOutput::IsOverlayingVideo());
    out.Stop();
    EXPECT_FALSE(SDLOutput::GetAudioSamples(samples, 512, rate));
}

// SDL's audio posts events (devices that come and go) that nothing reads;
// the main loop has the players empty SDL's queue on its idle passes.
TEST_F(SDLOutputTest, QueuedSDLEventsAreDiscardedThroughThePlayers) {
    SDLOutput out("tone.wav", &status, "");
    ASSERT_NE(SDL_WasInit(SDL_INIT_EVENTS), 0u) << "an output initialises SDL's events with its audio";
    MediaPlayers* players = TheMediaPlayers();
    ASSERT_NE(players, nullptr);
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }
    ASSERT_GE(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 5);
    players->DiscardQueuedEvents();
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 0);
}

TEST_F(SDLOutputTest, MissingOrBrokenFilesDoNotStart) {
    zuvtest::writeFile(files->file("music/broken.mp3"), std::string(3000, 'z'));
    for (const char* name : { "nothing.mp3", "broken.mp3" }) {
        SCOPED_TRACE(name);
        SDLOutput out(name, &status, "");
        EXPECT_FALSE(out.Start(0));
        EXPECT_EQ(status.status, 0);
        EXPECT_FALSE(out.Process());
    }
}

// Whether this process runs the SDL decode thread.
bool decodeThreadRuns() {
    DIR* dir = opendir("/proc/self/task");
    bool found = false;
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        found = found || zuvtest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm") == "ZUV-SDLDecode\n";
    }
    if (dir) {
        closedir(dir);
    }
    return found;
}

// The daemon's shutdown ends the decode thread and SDL's audio itself, so
// nothing of them is left for the exit; media played afterwards starts them
// again.
TEST_F(SDLOutputTest, PlayersShutdownEndsTheDecodeThreadAndALaterOutputPlays) {
    MediaPlayers* players = TheMediaPlayers();
    ASSERT_TRUE(players);
    {
        SDLOutput out("tone.wav", &status, "");
        ASSERT_TRUE(out.Start(0));
        ASSERT_TRUE(zuvtest::waitFor(decodeThreadRuns));
    }
    players->Shutdown();
    EXPECT_TRUE(zuvtest::waitFor([] { return !decodeThreadRuns(); }));

    std::vector<uint8_t> ref = mediatest::decodeAudio(files->file("music/tone.wav"), "s16le", 44100, 2);
    SDLOutput again("tone.wav", &status, "");
    std::vector<uint8_t> played = playToEnd(again, 0);
    long start = findStart(played, ref, 0);
    ASSERT_GE(start, 0);
    ASSERT_GE(played.size(), start + ref.size());
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), played.begin() + start));
}

// Readers on the channel-output thread keep asking while outputs come and
// go; none of them may touch a media that was freed.
TEST_F(SDLOutputTest, ReadersSurviveOutputsComingAndGoing) {
    std::atomic<bool> done{ false };
    std::thread reader([&] {
        float samples[64];
        int rate;
        unsigned ms = 0;
        while (!done) {
            SDLOutput::IsOverlayingVideo();
            SDLOutput::ProcessVideoOverlay(ms += 10);
            SDLOutput::GetAudioSamples(samples, 64, rate);
        }
    });
    for (int i = 0; i < 5; i++) {
        auto out = std::make_unique<SDLOutput>("tone.wav", &status, "");
        ASSERT_TRUE(out->Start(i * 100));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        out->Process();
        out.reset();
    }
    done = true;
    reader.join();
}

// The pictures of a video go to the overlay model the video output names,
// each at its time; the model is switched on by the first picture and off
// again when playback stops.
TEST_F(SDLOutputTest, VideoPicturesReachTheOverlayModelAtTheirTimes) {
    const int w = 16;
    const int h = 8;
    const std::string name = "Video-" + std::to_string(getpid());
    PixelOverlayManager::INSTANCE.Cleanup();
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.addModel(overlaytest::channelModel(name, 1, w * h * 3, h));
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->getState(), PixelOverlayState::Disabled);
    mediatest::makeTestVideo(files->file("videos/pattern.mp4"), 2, 320, 240, 10, false);
    const std::vector<std::vector<uint8_t>> frames = mediatest::decodeVideo(files->file("videos/pattern.mp4"), w, h);
    ASSERT_EQ(frames.size(), 20u);

    const int tolerance = 6;
    auto differing = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        int count = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); i++) {
            count += std::abs((int)a[i] - (int)b[i]) > tolerance;
        }
        return count;
    };
    {
        SDLOutput out("pattern.mp4", &status, name);
        ASSERT_TRUE(out.Start(0));
        EXPECT_TRUE(SDLOutput::IsOverlayingVideo());
        const unsigned times[] = { 0, 450, 1230, 1990 };
        for (size_t t = 0; t < std::size(times); t++) {
            SCOPED_TRACE(times[t]);
            const std::vector<uint8_t>& due = frames[times[t] / 100];
            if (t > 0) {
                // Else showing the wrong picture could pass.
                ASSERT_GT(differing(due, frames[times[t - 1] / 100]), 0);
            }
            ASSERT_TRUE(zuvtest::waitFor([&] { return SDLOutput::ProcessVideoOverlay(times[t]); }));
            Json::Value data(Json::arrayValue);
            model->getDataJson(data);
            std::vector<uint8_t> shown;
            for (const auto& v : data) {
                shown.push_back((uint8_t)v.asInt());
            }
            ASSERT_EQ(shown.size(), due.size());
            EXPECT_EQ(differing(shown, due), 0);
            EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
        }
        EXPECT_FALSE(SDLOutput::ProcessVideoOverlay(2500)); // beyond the end
        out.Stop();
        EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
        EXPECT_FALSE(SDLOutput::IsOverlayingVideo());
    }
    PixelOverlayManager::INSTANCE.Cleanup();
    StopChannelOutputThread();
}

} // namespace
