// Pictures and video drawn onto an overlay model by a real zuvd in a network
// namespace of its own, read back over "/overlays/model/<name>/data";
// GraphicsMagick and ffmpeg make the media and are the oracles.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "integration/DaemonHarness.h"
#include "media/MediaTestHelpers.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;
using zuvtest::parseJson;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// "Panel" is 32 x 16 pixels on channels 1-1536.
const char* MEDIA_MODELS = R"({"models":[
    {"Name":"Panel","Type":"Channel","StartChannel":1,"ChannelCount":1536,"StringCount":16,
     "StrandsPerString":1,"Orientation":"horizontal","StartCorner":"TL"}]})";

class MediaOverlayDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(d.mediaDir() + "/images");
        std::filesystem::create_directories(d.mediaDir() + "/videos");
        std::filesystem::create_directories(d.mediaDir() + "/playlists");
        zuvtest::writeFile(d.mediaDir() + "/config/model-overlays.json", MEDIA_MODELS);
        zuvtest::writeFile(d.mediaDir() + "/config/channeloutputs.json",
                           R"({"channelOutputs":[{"type":"Recording","enabled":1,"startChannel":1,)"
                           R"("channelCount":1536,"file":")" +
                               d.mediaDir() + R"(/frames.rec"}]})");
        d.setEnvironment("SDL_AUDIODRIVER", "disk");
        d.setEnvironment("SDL_DISKAUDIOFILE", d.mediaDir() + "/played.raw");
    }
    void TearDown() override {
        if (d.running()) {
            EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
        }
    }
    void startDaemon() {
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }

    Bytes panel() {
        std::string body;
        if (d.http("GET", "/overlays/model/Panel/data", body) != 200) {
            return {};
        }
        const Json::Value answer = parseJson(body);
        Bytes out;
        for (const auto& v : answer["data"]) {
            out.push_back((uint8_t)v.asInt());
        }
        return out;
    }
    int panelState() {
        std::string body;
        return d.http("GET", "/overlays/model/Panel", body) == 200 ? parseJson(body)["isActive"].asInt() : -1;
    }

    DaemonHarness d;
};

Bytes gmBytes(const std::string& command) {
    int status = -1;
    std::string out = zuvtest::CommandOutput(command, &status);
    EXPECT_EQ(status, 0) << command;
    return Bytes(out.begin(), out.end());
}

// Entries that cannot show anything are passed over with a warning; the
// picture after them is shown letterboxed, and the model, off before the
// playlist, is off again once the playlist is gone.
TEST_F(MediaOverlayDaemon, ImagePlaylistShowsThePictureAndSkipsWhatCannotBeShown) {
    const std::string picture = d.mediaDir() + "/images/logo.png";
    gmBytes("gm convert -size 90x90 gradient:orange-purple -fill green -draw 'rectangle 10,10 50,40' +matte '" +
            picture + "'");
    std::filesystem::create_directories(d.mediaDir() + "/images/empty");
    zuvtest::writeFile(d.mediaDir() + "/playlists/show.json", R"({"name": "show", "mainPlaylist": [
        {"type": "image", "modelName": "Nowhere", "imagePath": "logo.png"},
        {"type": "image", "modelName": "Panel", "imagePath": "empty"},
        {"type": "image", "modelName": "Panel", "imagePath": "logo.png"},
        {"type": "pause", "duration": 60}]})");
    startDaemon();
    ASSERT_EQ(panelState(), 0);
    EXPECT_EQ(d.command("P,show"), "2,1,Playlist Started,,,,,,,,,,\n");

    // 90x90 fits 18x18, padded by 8 columns and 1 row, cropped from (1, 1).
    const Bytes expected = gmBytes("gm convert '" + picture +
                                   "' -resize 34x18 -bordercolor black -border 8x1 -crop 32x16+1+1 "
                                   "-depth 8 rgb:-");
    ASSERT_EQ(expected.size(), 32u * 16 * 3);
    EXPECT_TRUE(zuvtest::waitFor([&] { return panel() == expected; }, 30s)) << d.output() << d.errors();
    EXPECT_EQ(panelState(), 1);
    EXPECT_TRUE(zuvtest::waitFor([&] { return d.command("s").find(",show,pause,") != std::string::npos; }, 30s));
    std::string body;
    ASSERT_EQ(d.http("GET", "/zuvd/warnings", body), 200);
    EXPECT_NE(body.find("no picture to show from"), std::string::npos) << body;

    EXPECT_EQ(d.command("d"), "2,1,Playlist Stopping Now,,,,,,,,,,\n");
    EXPECT_TRUE(zuvtest::waitFor([&] { return panelState() == 0 && panel() == Bytes(32 * 16 * 3, 0); }, 30s));

    // Stopped by a signal with the playlist still loaded, the daemon ends
    // cleanly (checked as the test ends).
    EXPECT_EQ(d.command("P,show"), "2,1,Playlist Started,,,,,,,,,,\n");
    EXPECT_TRUE(zuvtest::waitFor([&] { return panel() == expected; }, 30s));
}

// A video played by a media entry onto the model: what the model shows is
// one of ffmpeg's own pictures of the file at the model's size, and it moves
// on while the video plays; the model is switched off when it ends.
TEST_F(MediaOverlayDaemon, VideoOfAMediaEntryPlaysOntoItsModel) {
    const std::string video = d.mediaDir() + "/videos/pattern.mp4";
    mediatest::makeTestVideo(video, 3, 320, 240, 10, true);
    const std::vector<Bytes> frames = mediatest::decodeVideo(video, 32, 16);
    ASSERT_EQ(frames.size(), 30u);
    zuvtest::writeFile(d.mediaDir() + "/playlists/clip.json", R"({"name": "clip", "mainPlaylist": [
        {"type": "media", "mediaName": "pattern.mp4", "videoOut": "Panel"}]})");
    startDaemon();
    EXPECT_EQ(d.command("P,clip"), "2,1,Playlist Started,,,,,,,,,,\n");

    // The picture shown, by its index among ffmpeg's, when it is one of them.
    auto matching = [&](const Bytes& shown) {
        for (size_t f = 0; f < frames.size(); f++) {
            bool same = shown.size() == frames[f].size();
            for (size_t i = 0; same && i < shown.size(); i++) {
                same = std::abs((int)shown[i] - (int)frames[f][i]) <= 6;
            }
            if (same) {
                return (int)f;
            }
        }
        return -1;
    };
    std::set<int> seen;
    int active = 0;
    ASSERT_TRUE(zuvtest::waitFor(
        [&] {
            const Bytes shown = panel();
            if (shown != Bytes(shown.size(), 0)) {
                const int f = matching(shown);
                EXPECT_GE(f, 0) << "a picture that is none of the video's";
                seen.insert(f);
                active = std::max(active, panelState());
            }
            return seen.size() >= 3;
        },
        30s, 40ms))
        << d.output() << d.errors();
    EXPECT_EQ(active, 1);
    EXPECT_TRUE(zuvtest::waitFor([&] { return d.command("s").compare(0, 4, "2,0,") == 0; }, 30s));
    EXPECT_TRUE(zuvtest::waitFor([&] { return panelState() == 0; }, 10s));
}

} // namespace
