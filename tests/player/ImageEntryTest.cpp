// Image entries on a real overlay model, against GraphicsMagick's own
// command-line tool as the oracle for scaling and letterboxing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "GraphicsLibrary.h"
#include "ImagePreparation.h"
#include "PixelOverlay.h"
#include "Playlist.h"
#include "PlaylistEntryBase.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "common.h"
#include "overlays/ChannelModel.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr int W = 32;
constexpr int H = 16;

std::string sh(const std::string& command) {
    int status = -1;
    std::string out = zuvtest::CommandOutput(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A picture with edges and a gradient, so that any difference in scaling,
// padding or cropping shows in the bytes.
void makePicture(const std::string& path, int width, int height) {
    sh("gm convert -size " + std::to_string(width) + "x" + std::to_string(height) +
       " gradient:yellow-navy -fill red -draw 'rectangle 3,2 " + std::to_string(width / 3) + "," +
       std::to_string(height / 2) + "' -fill white -draw 'circle " + std::to_string(width * 2 / 3) + "," +
       std::to_string(height * 2 / 3) + " " + std::to_string(width * 3 / 4) + "," + std::to_string(height * 2 / 3) +
       "' +matte '" + path + "'");
}

void makeSolid(const std::string& path, const std::string& colour, int width = 64, int height = 32) {
    sh("gm convert -size " + std::to_string(width) + "x" + std::to_string(height) + " xc:" + colour + " '" + path +
       "'");
}

void setMtime(const std::string& path, time_t when) {
    struct timeval times[2] = { { when, 0 }, { when, 0 } };
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

class ImageEntry : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitGraphicsLibrary("zuv-tests"); }

    void SetUp() override {
        setZUVMediaDir(media.path());
        std::filesystem::create_directories(media.file("images"));
        PixelOverlayManager::INSTANCE.Cleanup();
        model = PixelOverlayManager::INSTANCE.addModel(overlaytest::channelModel(modelName, 1, W * H * 3, H));
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(model->getWidth(), W);
        ASSERT_EQ(model->getHeight(), H);
    }
    void TearDown() override {
        entries.clear();
        PixelOverlayManager::INSTANCE.Cleanup();
        // Switching a model on starts the channel-output thread.
        StopChannelOutputThread();
        setZUVMediaDir("");
    }

    PlaylistEntryBase* load(const std::string& imagePath, const std::string& name = "") {
        Json::Value e;
        e["type"] = "image";
        e["modelName"] = name.empty() ? modelName : name;
        e["imagePath"] = imagePath;
        auto entry = playlist.LoadPlaylistEntry(e);
        if (!entry) {
            return nullptr;
        }
        entries.push_back(std::move(entry));
        return entries.back().get();
    }

    // One pass of the entry as the playlist steps it; false when it did not
    // finish in time.
    static bool play(PlaylistEntryBase* entry) {
        entry->StartPlaying();
        return zuvtest::waitFor(
            [&] {
                if (!entry->IsFinished()) {
                    entry->Process();
                }
                return (bool)entry->IsFinished();
            },
            20s, 2ms);
    }

    Bytes modelBytes() const {
        Json::Value data(Json::arrayValue);
        model->getDataJson(data);
        Bytes out;
        for (const auto& v : data) {
            out.push_back((uint8_t)v.asInt());
        }
        return out;
    }

    static bool hasWarningContaining(const std::string& text) {
        for (const auto& w : WarningHolder::GetWarnings()) {
            if (w.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    zuvtest::TempDir media;
    const std::string modelName = "Image-" + std::to_string(getpid());
    PixelOverlayModel* model = nullptr;
    Playlist playlist{ nullptr };
    std::vector<std::unique_ptr<PlaylistEntryBase>> entries;
};

// The picture is scaled to fit within the model plus a one-pixel margin,
// padded in black on the short side and cropped from (1, 1): the margin
// costs a picture that fills the height its last rows.
TEST_F(ImageEntry, LetterboxedPictureEqualsGraphicsMagicksOwn) {
    struct Case {
        int width, height;
        const char* steps; // what the model's size asks of gm for this picture
    } cases[] = {
        { 200, 100, "-resize 34x18 -crop 32x16+1+1" },                                // 34x17, no border
        { 100, 100, "-resize 34x18 -bordercolor black -border 8x1 -crop 32x16+1+1" }, // 18x18, 7 columns in
        { 100, 30, "-resize 34x18 -bordercolor black -border 1x4 -crop 32x16+1+1" },  // 34x10, too low
        { 32, 16, "" },                                                               // the model's size as it is
        { 3840, 2160, "-resize 34x18 -crop 32x16+1+1" },                              // 32x18, see below
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
        SCOPED_TRACE(name);
        makePicture(media.file("images/" + name), c.width, c.height);
        PlaylistEntryBase* entry = load(name);
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(play(entry));
        Bytes expected =
            bytesOf(sh("gm convert '" + media.file("images/" + name) + "' " + c.steps + " -depth 8 rgb:-"));
        Bytes shown = modelBytes();
        ASSERT_EQ(shown.size(), (size_t)W * H * 3);
        if (expected.size() == shown.size()) {
            EXPECT_TRUE(shown == expected);
        } else {
            // 3840x2160 scales to exactly the model's width, 32x18: the
            // crop's offset leaves 31 columns, and the model's last column
            // stays black instead of being read from beyond the picture.
            ASSERT_EQ(expected.size(), (size_t)31 * H * 3);
            for (int y = 0; y < H; y++) {
                EXPECT_TRUE(std::equal(expected.begin() + y * 31 * 3, expected.begin() + (y + 1) * 31 * 3,
                                       shown.begin() + y * W * 3))
                    << "row " << y;
                EXPECT_EQ(shown[(y * W + W - 1) * 3] | shown[(y * W + W - 1) * 3 + 1] | shown[(y * W + W - 1) * 3 + 2],
                          0);
            }
        }
        // The prepared picture is kept at the model's size.
        const std::string cached = ImagePreparation::cacheFileFor(media.file("cache"), media.file("images/" + name));
        EXPECT_EQ(sh("gm identify -format '%wx%h' '" + cached + "'"), "32x16\n");
    }
}

// A cache file not older than its source is used as it is; a newer source
// is read and scaled again and the cache rewritten.
TEST_F(ImageEntry, CacheIsReusedUntilTheSourceIsNewer) {
    const std::string source = media.file("images/photo.png");
    const std::string cacheDir = media.file("cache");
    makePicture(source, 64, 32);
    setMtime(source, 1'700'000'000);
    Bytes first;
    ASSERT_TRUE(ImagePreparation::prepare(source, cacheDir, W, H, first));
    const std::string cached = ImagePreparation::cacheFileFor(cacheDir, source);
    ASSERT_TRUE(FileExists(cached));
    EXPECT_TRUE(first == bytesOf(sh("gm convert '" + source + "' -resize 34x18 -crop 32x16+1+1 -depth 8 rgb:-")));

    // Replaced by a green picture of the model's size that is not older.
    makeSolid(cached, "#00FF00", W, H);
    setMtime(cached, 1'700'000'000);
    Bytes fromCache;
    ASSERT_TRUE(ImagePreparation::prepare(source, cacheDir, W, H, fromCache));
    ASSERT_EQ(fromCache.size(), (size_t)W * H * 3);
    EXPECT_EQ(fromCache[0], 0);
    EXPECT_EQ(fromCache[1], 255);

    // A cache picture of another size is not used.
    makeSolid(cached, "#00FF00", W + 1, H);
    setMtime(cached, 1'700'000'100);
    Bytes resized;
    ASSERT_TRUE(ImagePreparation::prepare(source, cacheDir, W, H, resized));
    EXPECT_TRUE(resized == first);

    makeSolid(cached, "#00FF00", W, H);
    setMtime(cached, 1'700'000'000);
    setMtime(source, 1'700'000'001);
    Bytes again;
    ASSERT_TRUE(ImagePreparation::prepare(source, cacheDir, W, H, again));
    EXPECT_TRUE(again == first);
    EXPECT_EQ(sh("gm identify -format '%wx%h' '" + cached + "'"), "32x16\n");
    Bytes rewritten;
    ASSERT_TRUE(ImagePreparation::prepare(source, cacheDir, W, H, rewritten));
    EXPECT_TRUE(rewritten == first);

    // Two files of one name in different folders keep their own pictures.
    std::filesystem::create_directories(media.file("images/other"));
    makeSolid(media.file("images/other/photo.png"), "#0000FF");
    EXPECT_NE(ImagePreparation::cacheFileFor(cacheDir, media.file("images/other/photo.png")), cached);
    Bytes blue;
    ASSERT_TRUE(ImagePreparation::prepare(media.file("images/other/photo.png"), cacheDir, W, H, blue));
    EXPECT_EQ(blue[2], 255);
    EXPECT_EQ(blue[0], 0);
}

// Every picture of the tree is shown once, in some order, before any is
// shown again; files that are no pictures are never picked.
TEST_F(ImageEntry, FolderShowsEachPictureOnceBeforeRepeating) {
    std::filesystem::create_directories(media.file("images/set/sub"));
    makeSolid(media.file("images/set/r.png"), "#FF0000");
    makeSolid(media.file("images/set/g.jpg"), "#00FF00");
    makeSolid(media.file("images/set/sub/b.gif"), "#0000FF");
    zuvtest::writeFile(media.file("images/set/notes.txt"), "not a picture\n");
    zuvtest::writeFile(media.file("images/set/Thumbs.db"), std::string(100, '\0'));
    PlaylistEntryBase* entry = load("set");
    ASSERT_NE(entry, nullptr);
    auto colourShown = [&] {
        Bytes b = modelBytes();
        return (uint32_t)(b[0] > 128) << 16 | (uint32_t)(b[1] > 128) << 8 | (uint32_t)(b[2] > 128);
    };
    for (int round = 0; round < 2; round++) {
        std::set<uint32_t> seen;
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(play(entry));
            seen.insert(colourShown());
        }
        EXPECT_EQ(seen, (std::set<uint32_t>{ 0x10000, 0x100, 0x1 })) << "round " << round;
    }
    EXPECT_EQ(entry->GetConfig()["imagePath"].asString(), "set");
    EXPECT_EQ(entry->GetConfig()["modelName"].asString(), modelName);
}

TEST_F(ImageEntry, ConfigurationErrorsDropTheEntryAndLeaveTheModelAlone) {
    makeSolid(media.file("images/a.png"), "red");
    struct Case {
        const char* model;
        const char* path;
        const char* warning;
    } cases[] = {
        { "NoSuchModel", "a.png", "no overlay model named 'NoSuchModel'" },
        { "", "a.png", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Json::Value e;
        e["type"] = "image";
        e["modelName"] = c.model;
        e["imagePath"] = c.path;
        EXPECT_EQ(playlist.LoadPlaylistEntry(e), nullptr);
        if (c.warning) {
            EXPECT_TRUE(hasWarningContaining(c.warning));
        }
    }
    Json::Value noPath;
    noPath["type"] = "image";
    noPath["modelName"] = modelName;
    EXPECT_EQ(playlist.LoadPlaylistEntry(noPath), nullptr);
    EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
}

// Nothing to show: a warning, the entry finishes at once and the playlist
// goes on; what the model showed stays.
TEST_F(ImageEntry, PicturesThatCannotBeShownAreSkipped) {
    std::filesystem::create_directories(media.file("images/empty"));
    zuvtest::writeFile(media.file("images/fake.png"), "this is text, not a picture\n");
    // A valid header claiming 20000 x 20000 pixels: refused before decoding.
    makeSolid(media.file("images/huge.png"), "red");
    sh("python3 -c \"import struct,zlib,sys; p=sys.argv[1]; d=bytearray(open(p,'rb').read()); "
       "d[16:24]=struct.pack('>II',20000,20000); d[29:33]=struct.pack('>I',zlib.crc32(bytes(d[12:29]))); "
       "open(p,'wb').write(d)\" '" +
       media.file("images/huge.png") + "'");
    ASSERT_EQ(sh("gm identify -ping -format '%wx%h' '" + media.file("images/huge.png") + "'"), "20000x20000\n");

    // A name that holds a NUL names no picture, though the part before the
    // NUL names one.
    makeSolid(media.file("images/red.png"), "red");

    model->fill(1, 2, 3);
    const Bytes before = modelBytes();
    const std::vector<std::string> paths = { "empty", "fake.png", "huge.png", "nothing/here.png",
                                             "red.png" + std::string(1, '\0') + ".x" };
    for (const std::string& path : paths) {
        SCOPED_TRACE(EscapeText(path));
        PlaylistEntryBase* entry = load(path);
        ASSERT_NE(entry, nullptr);
        for (int pass = 0; pass < 2; pass++) {
            ASSERT_TRUE(play(entry));
        }
        EXPECT_TRUE(modelBytes() == before);
        EXPECT_TRUE(hasWarningContaining("Image entry skipped: no picture to show from"));
    }
}

// A model that was off is switched on while its entry exists and off again,
// cleared, when the entry goes; one that was on keeps the last picture.
TEST_F(ImageEntry, ModelStateIsRestoredWhenTheEntryGoes) {
    makeSolid(media.file("images/red.png"), "red");
    for (PixelOverlayState before : { PixelOverlayState::Disabled, PixelOverlayState::Enabled }) {
        SCOPED_TRACE((int)before);
        model->clear();
        model->setState(before);
        PlaylistEntryBase* entry = load("red.png");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
        ASSERT_TRUE(play(entry));
        EXPECT_EQ(modelBytes()[0], 255);
        EXPECT_EQ(entry->GetConfig()["imageFilename"].asString(), "red.png");
        entries.clear();
        EXPECT_EQ(model->getState(), before);
        EXPECT_EQ(modelBytes()[0], before == PixelOverlayState::Disabled ? 0 : 255);
    }
}

// Entries made and dropped while the image thread works on them: nothing
// prepared for a dropped entry reaches freed memory.
TEST_F(ImageEntry, EntriesComeAndGoWhilePicturesArePrepared) {
    makePicture(media.file("images/big.png"), 1600, 1200);
    for (int i = 0; i < 6; i++) {
        for (int j = 0; j < 3; j++) {
            ASSERT_NE(load("big.png"), nullptr);
        }
        if (i % 2) {
            ASSERT_TRUE(play(entries.back().get()));
        }
        entries.clear();
    }
}

} // namespace
