#include "MediaDetails.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common.h"
#include "media/MediaTestHelpers.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

const char* kTags = "-metadata title='Sine Tone' -metadata artist='Test Artist' -metadata album='Tones' "
                    "-metadata date=2021 -metadata comment='made by ffmpeg' -metadata track=7 "
                    "-metadata genre=Ambient";

// One tagged 185 s tone per format, made once for the whole suite.
class MediaDetailsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files = new zuvtest::TempDir();
        std::filesystem::create_directories(files->file("music"));
        std::filesystem::create_directories(files->file("videos"));
        mediatest::makeSine(files->file("music/tone.mp3"), 185, 22050, 2, std::string(kTags) + " -b:a 64k");
        mediatest::makeSine(files->file("videos/tone.flac"), 185, 44100, 1, kTags);
    }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    void SetUp() override { setZUVMediaDir(files->path()); }
    void TearDown() override { setZUVMediaDir(""); }

    static zuvtest::TempDir* files;
};
zuvtest::TempDir* MediaDetailsTest::files = nullptr;

// Tags and properties agree with ffprobe; the flac file is found by name in
// the videos directory after the music directory missed.
TEST_F(MediaDetailsTest, TagsAndLengthMatchFfprobe) {
    for (const char* name : { "tone.mp3", "tone.flac" }) {
        SCOPED_TRACE(name);
        std::string path = files->file(std::string(name) == "tone.mp3" ? "music/tone.mp3" : "videos/tone.flac");
        Json::Value info = mediatest::probe(path);
        Json::Value tags = info["format"]["tags"];
        auto tag = [&](const char* lower) {
            for (const auto& key : tags.getMemberNames()) {
                if (toLowerCopy(key) == lower) {
                    return tags[key].asString();
                }
            }
            return std::string();
        };

        MediaDetails d;
        d.ParseMedia(name);
        EXPECT_EQ(d.title, tag("title"));
        EXPECT_EQ(d.title, "Sine Tone");
        EXPECT_EQ(d.artist, tag("artist"));
        EXPECT_EQ(d.album, tag("album"));
        if (std::string(name) == "tone.flac") {
            // ffmpeg's ID3 writer keeps the comment in a user text frame,
            // which is not the comment TagLib reads.
            EXPECT_EQ(d.comment, "made by ffmpeg");
        }
        EXPECT_EQ(d.genre, tag("genre"));
        EXPECT_EQ(d.year, std::stoi(tag("date")));
        EXPECT_EQ(d.track, std::stoi(tag("track")));

        double duration = std::stod(info["format"]["duration"].asString());
        EXPECT_NEAR(d.lengthMS, duration * 1000, 60);
        EXPECT_EQ(d.length, 185);
        EXPECT_EQ(d.seconds, 5);
        EXPECT_EQ(d.minutes, 3);
        EXPECT_EQ(d.sampleRate, std::stoi(info["streams"][0]["sample_rate"].asString()));
        EXPECT_EQ(d.channels, info["streams"][0]["channels"].asInt());
        EXPECT_GT(d.bitrate, 0);
    }
}

TEST_F(MediaDetailsTest, AbsolutePathIsUsedAndClearEmptiesEverything) {
    MediaDetails d;
    d.ParseMedia(files->file("music/tone.mp3").c_str());
    EXPECT_EQ(d.artist, "Test Artist");
    d.Clear();
    EXPECT_EQ(d.artist, "");
    EXPECT_EQ(d.length, 0);
    EXPECT_EQ(d.channels, 0);
}

// Failures before the file is opened leave the fields alone; a file TagLib
// cannot read leaves them cleared.
TEST_F(MediaDetailsTest, FailuresLeaveOrClearTheFields) {
    zuvtest::writeFile(files->file("music/notes.mp3"), "this is not audio");
    struct Case {
        std::string name;
        bool cleared;
    } cases[] = {
        { files->file("nowhere/tone.mp3"), false }, // absolute, missing: looked up again and not found
        { "missing.mp3", false },
        { std::string(2100, 'a') + ".mp3", false }, // path too long for the buffer
        { std::string(2040, 'b'), false },          // fits alone, not with the media directory
        { "notes.mp3", true },
        { "tone.mp3" + std::string(1, '\0') + ".x", false }, // names no file, though tone.mp3 is one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(EscapeText(c.name.substr(0, 60)));
        MediaDetails d;
        d.title = "kept";
        d.length = 42;
        d.ParseMedia(c.name);
        EXPECT_EQ(d.title, c.cleared ? "" : "kept");
        EXPECT_EQ(d.length, c.cleared ? 0 : 42);
    }
    MediaDetails d;
    d.title = "kept";
    d.ParseMedia(nullptr);
    EXPECT_EQ(d.title, "kept");
}

} // namespace
