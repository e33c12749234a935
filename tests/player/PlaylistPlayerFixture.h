#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <json/value.h>

#include "Player.h"
#include "common.h"
#include "playback/PlayerFixture.h"

namespace seqtest {

// "show.vseq": kFrames frames, one every kStepMs.
constexpr uint32_t kFrames = 8;
constexpr int kStepMs = 25;

// Playlists played through the sequence player into the recording output:
// a "playlists" directory and "show.vseq"; whatever still plays is stopped
// after each test.
class PlaylistPlayerTest : public PlayerTest {
protected:
    void SetUp() override {
        PlayerTest::SetUp();
        mkdir((mediaDir() + "/playlists").c_str(), 0755);
        Player::INSTANCE.Init();
        writeSequence("show.vseq", kFrames, kRecordedChannels, kStepMs, 2, 1);
    }
    void TearDown() override {
        Player::INSTANCE.StopNow(0);
        Player::INSTANCE.Process();
        PlayerTest::TearDown();
    }

    // A "sequence" entry playing "show.vseq".
    static Json::Value sequenceEntry() {
        Json::Value e;
        e["type"] = "sequence";
        e["sequenceName"] = "show.vseq";
        return e;
    }
    // Writes playlists/<name>.json with the entries as its main section.
    static void writePlaylist(const std::string& name, const Json::Value& entries, int repeat, int loopCount) {
        Json::Value p;
        p["name"] = name;
        p["repeat"] = repeat;
        p["loopCount"] = loopCount;
        p["mainPlaylist"] = entries;
        SaveJsonToFile(p, mediaDir() + "/playlists/" + name + ".json");
    }
};

} // namespace seqtest
