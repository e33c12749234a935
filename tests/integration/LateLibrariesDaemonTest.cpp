// Libraries a show may not use (the media players, media tags, GraphicsMagick,
// the MQTT client) stay out of a daemon at rest and are mapped the first time something needs them:
// read from the daemon's own /proc/<pid>/maps.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "integration/DaemonHarness.h"
#include "media/MediaTestHelpers.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

using namespace std::chrono_literals;

// The file names of the shared libraries the process maps.
std::set<std::string> lateLibsMapped(pid_t pid) {
    std::set<std::string> names;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t slash = line.rfind('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
            names.insert(line.substr(slash + 1));
        }
    }
    return names;
}

// Whether a mapped library's name starts with the prefix.
bool lateLibsHave(const std::set<std::string>& names, const std::string& prefix) {
    for (const std::string& n : names) {
        if (n.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

std::string lateLibsList(const std::set<std::string>& names) {
    std::string all;
    for (const std::string& n : names) {
        all += n + " ";
    }
    return all;
}

class LateLibrariesDaemon : public ::testing::Test {
protected:
    void TearDown() override {
        if (d.running()) {
            EXPECT_EQ(d.terminate(), 0) << d.output() << d.errors();
        }
    }
    void startDaemon() {
        d.start({ "-f" });
        ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    }
    // No sound card here: libvlc plays on without one, and its threads keep
    // retrying the sound output while the daemon exits right after. The
    // leak check's tracer, which stops every thread at exit, was seen to
    // crash among them (1 run in 5); a daemon that may play media through
    // libvlc is checked for memory errors only.
    void withoutLeakCheck() {
        const char* asan = getenv("ASAN_OPTIONS");
        if (asan) {
            d.setEnvironment("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
        }
    }

    DaemonHarness d;
};

TEST_F(LateLibrariesDaemon, MediaPlayersLoadWithTheFirstMediaPlayed) {
    std::filesystem::create_directories(d.mediaDir() + "/music");
    mediatest::makeSine(d.mediaDir() + "/music/tone.wav", 2, 44100, 2);
    withoutLeakCheck();
    startDaemon();

    std::set<std::string> atRest = lateLibsMapped(d.pid());
    ASSERT_TRUE(lateLibsHave(atRest, "libzuvd-core.so")) << lateLibsList(atRest);
    for (const char* late : { "libzuv-media.so", "libSDL2", "libavformat", "libavcodec", "libvlc.so" }) {
        EXPECT_FALSE(lateLibsHave(atRest, late)) << late << " mapped at rest";
    }

    std::string reply;
    ASSERT_EQ(d.http("POST", "/command/Play%20Media", reply, R"(["tone.wav", "1", "0"])"), 200) << reply << d.errors();
    EXPECT_EQ(reply, "Playing");
    std::set<std::string> playing;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            playing = lateLibsMapped(d.pid());
            return lateLibsHave(playing, "libzuv-media.so") && lateLibsHave(playing, "libvlc.so");
        },
        20s))
        << lateLibsList(playing);
    EXPECT_EQ(d.http("POST", "/command/Stop%20All%20Media", reply, "[]"), 200) << reply;
}

// A media entry reads the file's tags: TagLib comes with it.
TEST_F(LateLibrariesDaemon, MediaTagsLoadWithTheFirstMediaEntry) {
    std::filesystem::create_directories(d.mediaDir() + "/music");
    mediatest::makeSine(d.mediaDir() + "/music/tone.wav", 2, 44100, 2);
    zuvtest::writeFile(d.mediaDir() + "/playlists/tone.json",
                       R"({"name": "tone", "mainPlaylist": [{"type": "media", "mediaName": "tone.wav"}]})");
    withoutLeakCheck();
    startDaemon();

    std::set<std::string> atRest = lateLibsMapped(d.pid());
    ASSERT_TRUE(lateLibsHave(atRest, "libzuvd-core.so")) << lateLibsList(atRest);
    for (const char* late : { "libzuv-tags.so", "libtag.so" }) {
        EXPECT_FALSE(lateLibsHave(atRest, late)) << late << " mapped at rest";
    }

    EXPECT_EQ(d.command("P,tone"), "2,1,Playlist Started,,,,,,,,,,\n");
    std::set<std::string> playing;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            playing = lateLibsMapped(d.pid());
            return lateLibsHave(playing, "libzuv-tags.so") && lateLibsHave(playing, "libtag.so");
        },
        20s))
        << lateLibsList(playing) << d.errors();
    d.command("d");
}

// The MQTT client and libmosquitto are there only when a broker is
// configured (none listens here: the client keeps retrying).
TEST_F(LateLibrariesDaemon, MqttClientLoadsOnlyWithABrokerConfigured) {
    d.setSetting("MQTTHost", "127.0.0.1");
    d.setSetting("MQTTPort", "1");
    startDaemon();
    std::set<std::string> mapped = lateLibsMapped(d.pid());
    EXPECT_TRUE(lateLibsHave(mapped, "libzuv-mqtt.so")) << lateLibsList(mapped);
    EXPECT_TRUE(lateLibsHave(mapped, "libmosquitto")) << lateLibsList(mapped);
    std::string reply;
    ASSERT_EQ(d.http("GET", "/zuvd/status", reply), 200) << reply;
    EXPECT_TRUE(zuvtest::parseJson(reply)["MQTT"]["configured"].asBool()) << reply;
}

// The demo's configuration at rest (an E1.31 universe, the HTTP preview,
// one overlay model): GraphicsMagick and its image formats stay out until
// a picture is first written.
TEST_F(LateLibrariesDaemon, PicturesLoadWithTheFirstPictureWritten) {
    zuvtest::writeFile(d.mediaDir() + "/config/co-other.json",
                       R"({"channelOutputs": [{"type": "HTTPVirtualDisplay", "enabled": 1,)"
                       R"( "startChannel": 1, "channelCount": 150, "port": 32328}]})");
    zuvtest::writeFile(d.mediaDir() + "/config/virtualdisplaymap",
                       zuvtest::readFile(zuvtest::sourceDir() + "/demo/virtualdisplaymap"));
    zuvtest::writeFile(d.mediaDir() + "/config/model-overlays.json",
                       R"({"models": [{"Name": "Demo", "Type": "Channel", "StartChannel": 1, "ChannelCount": 150,)"
                       R"( "StringCount": 5, "StrandsPerString": 1, "Orientation": "horizontal",)"
                       R"( "StartCorner": "TL"}]})");
    startDaemon();

    std::set<std::string> atRest = lateLibsMapped(d.pid());
    ASSERT_TRUE(lateLibsHave(atRest, "libzuv-co-HTTPVirtualDisplay.so")) << lateLibsList(atRest);
    for (const char* late : { "libzuv-pictures.so", "libGraphicsMagick", "libzuv-media.so", "libSDL2", "libzuv-tags.so",
                              "libtag.so", "libzuv-mqtt.so", "libmosquitto" }) {
        EXPECT_FALSE(lateLibsHave(atRest, late)) << late << " mapped at rest";
    }

    std::string reply;
    ASSERT_EQ(d.http("PUT", "/overlays/model/Demo/fill", reply, R"({"RGB": [255, 0, 0]})"), 200) << reply;
    ASSERT_EQ(d.http("PUT", "/overlays/model/Demo/save", reply, R"({"File": "demo.png"})"), 200) << reply;
    const std::string png = zuvtest::readFile(d.mediaDir() + "/images/demo.png");
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::set<std::string> after = lateLibsMapped(d.pid());
    EXPECT_TRUE(lateLibsHave(after, "libzuv-pictures.so")) << lateLibsList(after);
    EXPECT_TRUE(lateLibsHave(after, "libGraphicsMagick")) << lateLibsList(after);
}

} // namespace
