#include "mediaoutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "MediaDetails.h"
#include "MediaOutputBase.h"
#include "RemoteMediaRetry.h"
#include "SDLOut.h"
#include "VLCOut.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "media/MediaTestHelpers.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

class MediaOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        setZUVMediaDir(media.path());
        std::filesystem::create_directories(media.file("music"));
        std::filesystem::create_directories(media.file("videos"));
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", media.file("played.raw").c_str(), 1);
    }
    void TearDown() override {
        CloseMediaOutput();
        SetSetting("HostName", "");
        SettingsConfig::Instance().mode = PLAYER_MODE;
        setZUVMediaDir("");
    }
    void touch(const std::string& name) { zuvtest::writeFile(media.file(name), "x"); }

    zuvtest::TempDir media;
};

TEST_F(MediaOutputTest, ExtensionsChooseTheOutput) {
    EXPECT_TRUE(IsExtensionAudio("mp3"));
    EXPECT_TRUE(IsExtensionAudio("FLAC"));
    EXPECT_FALSE(IsExtensionAudio("Mp3"));
    EXPECT_TRUE(IsExtensionVideo("MKV"));
    EXPECT_FALSE(IsExtensionVideo("Mp4"));

    struct Case {
        const char* name;
        const char* videoOutput;
        int mode;
        const char* kind; // "sdl", "vlc" or "none"
    } cases[] = {
        { "Song.MP3", "", PLAYER_MODE, "sdl" },       { "Song.MP3", "", REMOTE_MODE, "vlc" },
        { "clip.mp4", "HDMI", PLAYER_MODE, "vlc" },   { "clip.mp4", "--HDMI--", PLAYER_MODE, "vlc" },
        { "clip.mp4", "Matrix", PLAYER_MODE, "sdl" }, { "clip.mp4", "", REMOTE_MODE, "sdl" },
        { "notes.txt", "", PLAYER_MODE, "none" },     { "noextension", "", PLAYER_MODE, "none" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.videoOutput);
        SettingsConfig::Instance().mode = c.mode;
        std::unique_ptr<MediaOutputBase> out(CreateMediaOutput(c.name, c.videoOutput));
        std::string kind = !out ? "none" : dynamic_cast<SDLOutput*>(out.get()) ? "sdl" : "vlc";
        EXPECT_EQ(kind, c.kind);
    }
}

TEST_F(MediaOutputTest, LookupPrefersHostVariantsInOrder) {
    SetSetting("HostName", "stage");
    touch("videos/show.mp4");
    touch("videos/show-stage.mp4");
    std::string name = "show.mp3";
    std::string ext;
    EXPECT_EQ(GetVideoFilenameForMedia(name, ext), "show-stage.mp4");
    EXPECT_EQ(ext, "mp4");

    // Upper-case keys come first in the walk for an audio name.
    touch("videos/other.avi");
    touch("videos/other.MKV");
    EXPECT_EQ(GetVideoFilenameForMedia("other.ogg", ext), "other.MKV");
    EXPECT_EQ(ext, "mkv");
    // A video name tries the extension as written, then in lower case.
    touch("videos/clip.mov");
    EXPECT_EQ(GetVideoFilenameForMedia("clip.MOV", ext), "clip.mov");
    EXPECT_EQ(GetVideoFilenameForMedia("none.mp4", ext), "");
    EXPECT_EQ(ext, "");

    touch("music/song-stage.mp3");
    name = "song.mp3";
    EXPECT_TRUE(HasAudioForMedia(name));
    EXPECT_EQ(name, media.file("music/song-stage.mp3"));
    name = "show.mp3";
    EXPECT_TRUE(HasVideoForMedia(name));
    EXPECT_EQ(name, "show-stage.mp4");
    name = "absent.mp3";
    EXPECT_FALSE(HasAudioForMedia(name));
}

// The volume reaches the sound card through amixer: a stand-in on PATH
// records the arguments it was called with.
TEST_F(MediaOutputTest, VolumeIsClampedAndSetThroughAmixer) {
    const std::string bin = media.file("bin");
    std::filesystem::create_directories(bin);
    const std::string calls = media.file("amixer.calls");
    zuvtest::writeFile(bin + "/amixer", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + calls + "'\necho >> '" + calls + "'\n");
    std::filesystem::permissions(bin + "/amixer", std::filesystem::perms::owner_all);
    const char* oldPath = getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    SetSetting("AudioOutput", "2");
    // The stand-in writes its arguments and the line's end in separate
    // writes: only the end of the line says the call is recorded whole.
    auto waitForWholeLine = [&] {
        return zuvtest::waitFor(
            [&] {
                const std::string text = zuvtest::readFile(calls);
                return !text.empty() && text.back() == '\n';
            },
            std::chrono::seconds(10));
    };

    struct Case {
        int in;
        int stored;
        const char* control;
        const char* call;
    } cases[] = {
        { 150, 100, "PCM", "set|-c|2|PCM|--|100.00%|" },
        { -5, 0, "PCM", "set|-c|2|PCM|--|0.00%|" },
        { 35, 35, "Digital'; touch x; '", "set|-c|2|Digital; touch x; |--|35.00%|" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::filesystem::remove(calls);
        SetSetting("AudioMixerDevice", c.control);
        setVolume(c.in);
        EXPECT_EQ(getVolume(), c.stored);
        // The mixer runs beside the caller.
        EXPECT_TRUE(waitForWholeLine());
        EXPECT_EQ(zuvtest::readFile(calls), std::string(c.call) + "\n");
    }
    // A long control name reaches amixer whole.
    std::filesystem::remove(calls);
    SetSetting("AudioMixerDevice", std::string(400, 'M'));
    setVolume(50);
    EXPECT_EQ(getVolume(), 50);
    EXPECT_TRUE(waitForWholeLine());
    EXPECT_EQ(zuvtest::readFile(calls), "set|-c|2|" + std::string(400, 'M') + "|--|50.00%|\n");

    setenv("PATH", savedPath.c_str(), 1);
    SetSetting("AudioMixerDevice", "");
    SetSetting("AudioOutput", "0");
}

// The volume at start is the setting's, clamped as any volume is; a
// negative one (the default -1) means 70, a word leaves the default.
TEST_F(MediaOutputTest, TheStartVolumeIsTheSettingsClamped) {
    const std::string bin = media.file("bin");
    std::filesystem::create_directories(bin);
    zuvtest::writeFile(bin + "/amixer", "#!/bin/sh\n");
    std::filesystem::permissions(bin + "/amixer", std::filesystem::perms::owner_all);
    const char* oldPath = getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    const std::pair<const char*, int> cases[] = {
        { "150", 100 }, { "35", 35 }, { "-5", 70 }, { "-1", 70 }, { "loud", 70 }, { "", 0 },
    };
    for (const auto& [setting, volume] : cases) {
        SCOPED_TRACE(setting);
        SetSetting("volume", "-1");
        SetSetting("volume", setting);
        InitMediaOutput();
        EXPECT_EQ(getVolume(), volume);
    }
    for (const auto& w : WarningHolder::GetWarnings()) {
        WarningHolder::RemoveWarning(w);
    }
    SetSetting("volume", "-1");
    setenv("PATH", savedPath.c_str(), 1);
}

// Media names come from playlists, requests and masters: one that climbs
// out of the media directories finds nothing, even where a file lies.
TEST_F(MediaOutputTest, NamesThatClimbOutFindNothing) {
    std::filesystem::create_directories(media.file("music/sub"));
    mediatest::makeSine(media.file("outside.mp3"), 1, 44100, 2);
    mediatest::makeSine(media.file("music/sub/inside.mp3"), 1, 44100, 2);
    std::string name = "sub/inside.mp3";
    EXPECT_TRUE(HasAudioForMedia(name)) << "a subdirectory of music is fine";
    name = "../outside.mp3";
    EXPECT_FALSE(HasAudioForMedia(name));
    EXPECT_FALSE(HasVideoForMedia(name));
    MediaOutputStatus status;
    SDLOutput output("../outside.mp3", &status, "--Disabled--");
    EXPECT_EQ(output.m_mediaFile, "") << "the output found no file";
}

// Opening, starting and closing the remote-style output fills and clears
// the status record and the media details.
TEST_F(MediaOutputTest, OpenStartAndCloseTheOutput) {
    mediatest::makeSine(media.file("music/tone.mp3"), 1, 44100, 2, "-metadata title=Beep");
    EXPECT_FALSE(OpenMediaOutput("noextension"));
    EXPECT_FALSE(StartMediaOutput("missing.mp3"));
    EXPECT_EQ(mediaOutput, nullptr);

    ASSERT_TRUE(StartMediaOutput("tone.mp3"));
    ASSERT_NE(mediaOutput, nullptr);
    EXPECT_TRUE(MatchesRunningMediaFilename("tone.mp3"));
    EXPECT_FALSE(MatchesRunningMediaFilename("other.mp3"));
    EXPECT_EQ(mediaOutputStatus.status, 1);
    EXPECT_EQ(MediaDetails::INSTANCE.title, "Beep");
    MediaOutputBase* first = mediaOutput;
    // Starting the same name again begins afresh with a new output.
    ASSERT_TRUE(StartMediaOutput("tone.mp3"));
    EXPECT_NE(mediaOutput, nullptr);
    (void)first;

    CloseMediaOutput();
    EXPECT_EQ(mediaOutput, nullptr);
    EXPECT_EQ(mediaOutputStatus.status, 0);
    EXPECT_EQ(MediaDetails::INSTANCE.title, "");
}

// A remote that cannot play the master's media (a file it cannot open
// here, libvlc broken) tries again at each sync packet only once the
// master names another file or the file here changes; the failure is
// logged once. Every try costs the main loop an output opened and started
// (for audio, the libvlc instance created).
// A remote's sync handler asks whether the master's media is the one
// playing while the HTTP API or the playlist opens and closes media: the
// question never reads an output another thread has just deleted.
TEST_F(MediaOutputTest, AskingForTheRunningNameIsSafeWhileAnotherThreadClosesIt) {
    touch("music/tone.mp3");
    std::atomic<bool> done{ false };
    std::future<int> matched = std::async(std::launch::async, [&done] {
        int count = 0;
        while (!done) {
            count += MatchesRunningMediaFilename("tone.mp3") ? 1 : 0;
        }
        return count;
    });
    // Outputs put in place as an open does, and closed as a stop does; the
    // base output plays nothing, so each costs next to nothing.
    for (int i = 0; i < 2000; i++) {
        auto out = std::make_unique<MediaOutputBase>();
        out->m_mediaFile = "tone.mp3";
        {
            std::lock_guard<std::mutex> lock(mediaOutputLock);
            mediaOutput = out.release();
        }
        EXPECT_TRUE(MatchesRunningMediaFilename("tone.mp3"));
        CloseMediaOutput();
    }
    done = true;
    matched.get();
    EXPECT_FALSE(MatchesRunningMediaFilename("tone.mp3"));
}

TEST_F(MediaOutputTest, ARemoteRetriesMediaItCouldNotPlayOnlyWhenTheFileOrTheNameChanges) {
    SettingsConfig::Instance().mode = REMOTE_MODE;
    zuvtest::writeFile(media.file("videos/clip.mp4"), "not a video");
    zuvtest::writeFile(media.file("videos/other.mp4"), "not a video either");
    SetLogFile(media.file("media.log"), false);
    auto count = [this](const std::string& text) {
        const std::string log = zuvtest::readFile(media.file("media.log"));
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            n++;
        }
        return n;
    };
    auto tries = [&](const std::string& name) { return count("Could not start media " + name); };

    for (int packet = 0; packet < 5; packet++) {
        UpdateMasterMediaPosition("clip.mp4", packet * 0.5f);
    }
    EXPECT_FALSE(StartRemoteMedia("clip.mp4")) << "a start packet meanwhile";
    EXPECT_FALSE(OpenRemoteMedia("clip.mp4")) << "an open packet meanwhile";
    EXPECT_EQ(mediaOutput, nullptr);
    EXPECT_EQ(tries("clip.mp4"), 1);
    EXPECT_EQ(count("Could not play clip.mp4 as the master does"), 1);

    zuvtest::writeFile(media.file("videos/clip.mp4"), "changed, still not a video");
    UpdateMasterMediaPosition("clip.mp4", 3.0f);
    UpdateMasterMediaPosition("clip.mp4", 3.5f);
    EXPECT_EQ(tries("clip.mp4"), 2) << "the changed file is tried once";

    UpdateMasterMediaPosition("other.mp4", 0.0f);
    UpdateMasterMediaPosition("other.mp4", 0.5f);
    EXPECT_EQ(tries("other.mp4"), 1);
    UpdateMasterMediaPosition("clip.mp4", 4.0f);
    EXPECT_EQ(tries("clip.mp4"), 3) << "the master went back to the first file";
    SetLogFile("", false);
}

} // namespace

// The memory behind it, on its own clock: a try is due again once the
// back-off has passed (doubling to its longest with each failed retry), at
// once for another name or another state of the file, and always after a
// success.
TEST(RemoteMediaRetryTest, BackOffDoublesUpToItsLongestAndResetsForAnotherFile) {
    using namespace std::chrono_literals;
    const RemoteMediaRetry::Clock::time_point t0{ std::chrono::hours(1) };
    RemoteMediaRetry retry;
    EXPECT_TRUE(retry.shouldTry("a.mp3", "/m/a.mp3 1 2", t0)) << "nothing failed yet";
    EXPECT_TRUE(retry.failed("a.mp3", "/m/a.mp3 1 2", t0)) << "the first failure is the one logged";

    struct Case {
        const char* name;
        const char* local;
        std::chrono::seconds after;
        bool due;
    } cases[] = {
        { "a.mp3", "/m/a.mp3 1 2", 0s, false },
        { "a.mp3", "/m/a.mp3 1 2", 4s, false },
        { "a.mp3", "/m/a.mp3 1 2", 5s, true },
        { "a.mp3", "/m/a.mp3 9 2", 0s, true },
        { "a.mp3", "", 0s, true },
        { "b.mp3", "/m/a.mp3 1 2", 0s, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " '" + c.local + "' +" + std::to_string(c.after.count()) + "s");
        EXPECT_EQ(retry.shouldTry(c.name, c.local, t0 + c.after), c.due);
    }

    // Retries that fail again wait longer each time, up to a minute.
    RemoteMediaRetry::Clock::time_point now = t0;
    std::vector<long long> waits;
    for (int i = 0; i < 6; i++) {
        now += retry.backOff();
        ASSERT_TRUE(retry.shouldTry("a.mp3", "/m/a.mp3 1 2", now));
        EXPECT_FALSE(retry.failed("a.mp3", "/m/a.mp3 1 2", now)) << "logged only the first time";
        waits.push_back((long long)retry.backOff().count());
        EXPECT_FALSE(retry.shouldTry("a.mp3", "/m/a.mp3 1 2", now + retry.backOff() - 1s));
    }
    EXPECT_EQ(waits, (std::vector<long long>{ 10, 20, 40, 60, 60, 60 }));

    // Another file's failure starts afresh; a success forgets.
    EXPECT_TRUE(retry.failed("b.mp3", "", now));
    EXPECT_EQ(retry.backOff(), 5s);
    retry.succeeded();
    EXPECT_TRUE(retry.shouldTry("b.mp3", "", now));
}

namespace {

// An amixer that logs its arguments, holds until the release file exists (a
// minute at most), standing in for a slow mixer, and logs its end.
const char* SLOW_AMIXER = R"SH(#!/bin/sh
echo "$*" >> "$(dirname "$0")/runs.txt"
i=0
while [ ! -e "$(dirname "$0")/release" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
echo end >> "$(dirname "$0")/runs.txt"
)SH";

} // namespace

namespace {

std::atomic<int> caughtSignal{ 0 };

void recordSignal(int sig) {
    caughtSignal = sig;
}

} // namespace

// The daemon asks for a stop (INT) or a report (QUIT) by signal at any
// time; running the mixer must not set them aside meanwhile.
TEST(MixerVolumeTest, SignalsSentWhileTheMixerRunsReachTheirHandler) {
    zuvtest::TempDir bin;
    zuvtest::writeFile(bin.file("amixer"), SLOW_AMIXER);
    std::filesystem::permissions(bin.file("amixer"), std::filesystem::perms::owner_all);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
    struct sigaction record = {};
    record.sa_handler = recordSignal;
    sigemptyset(&record.sa_mask);
    struct sigaction oldInt, oldQuit;
    ASSERT_EQ(sigaction(SIGINT, &record, &oldInt), 0);
    ASSERT_EQ(sigaction(SIGQUIT, &record, &oldQuit), 0);

    setVolume(33);
    ASSERT_TRUE(
        zuvtest::waitFor([&] { return !zuvtest::readFile(bin.file("runs.txt")).empty(); }, std::chrono::seconds(30)));
    for (int sig : { SIGINT, SIGQUIT }) {
        SCOPED_TRACE(sig);
        caughtSignal = 0;
        ASSERT_EQ(kill(getpid(), sig), 0);
        EXPECT_TRUE(zuvtest::waitFor([sig] { return caughtSignal == sig; }, std::chrono::seconds(10)));
    }
    zuvtest::writeFile(bin.file("release"), "");
    EXPECT_TRUE(zuvtest::waitFor([&] { return endsWith(zuvtest::readFile(bin.file("runs.txt")), "end\n"); },
                                 std::chrono::seconds(30)));
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    setenv("PATH", oldPath.c_str(), 1);
}

// Volume requests come from the main loop among others: none may wait for
// the mixer program, and a burst of them ends in the newest value.
TEST(MixerVolumeTest, RequestsNeverWaitForTheMixerAndTheNewestWins) {
    zuvtest::TempDir bin;
    zuvtest::writeFile(bin.file("amixer"), SLOW_AMIXER);
    std::filesystem::permissions(bin.file("amixer"), std::filesystem::perms::owner_all);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);

    auto burst = std::async(std::launch::async, [] {
        for (int v = 0; v <= 50; ++v) {
            setVolume(v);
        }
    });
    const bool returned = burst.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    zuvtest::writeFile(bin.file("release"), "");
    burst.wait();
    ASSERT_TRUE(returned) << "a volume request waited for the mixer";
    EXPECT_EQ(getVolume(), 50);

    std::string runs;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            runs = zuvtest::readFile(bin.file("runs.txt"));
            return endsWith(runs, "-- 50.00%\nend\n");
        },
        std::chrono::seconds(10)))
        << runs;
    EXPECT_LE(std::count(runs.begin(), runs.end(), '\n'), 4) << "requests made while the mixer ran are collapsed";
    setenv("PATH", oldPath.c_str(), 1);
}
