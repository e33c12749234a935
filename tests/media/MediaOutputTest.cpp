#include "mediaoutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "MediaDetails.h"
#include "common.h"
#include "media/MediaTestHelpers.h"
#include "SDLOut.h"
#include "VLCOut.h"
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
        { "Song.MP3", "", PLAYER_MODE, "sdl" },      { "Song.MP3", "", REMOTE_MODE, "vlc" },
        { "clip.mp4", "HDMI", PLAYER_MODE, "vlc" },  { "clip.mp4", "--HDMI--", PLAYER_MODE, "vlc" },
        { "clip.mp4", "Matrix", PLAYER_MODE, "sdl" }, { "clip.mp4", "", REMOTE_MODE, "sdl" },
        { "notes.txt", "", PLAYER_MODE, "none" },    { "noextension", "", PLAYER_MODE, "none" },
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

} // namespace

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
