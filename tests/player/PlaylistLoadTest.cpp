// Playlist files, the entry factory and the status documents.
#include "player/PlaylistTestSupport.h"

#include <sys/stat.h>
#include <utime.h>

#include "Player.h"
#include "Playlist.h"
#include "PlaylistEntryBase.h"
#include "PlaylistFileProblems.h"
#include "Warnings.h"
#include "common.h"

using zuvtest::LogCapture;
using zuvtest::PlaylistTest;
using Words = std::vector<std::string>;

namespace {

// Loads playlists from files and JSON, some into a separate Playlist object and some through the
// player, and checks what is kept, refused, reloaded or reported. Entries made with rec() leave
// their word in played(), which shows what ran and in which order.
class PlaylistLoad : public PlaylistTest {
protected:
    // Makes the file look older, so that a rewrite within the same second
    // counts as a change.
    void ageFile(const std::string& name) {
        struct utimbuf t;
        // utime() works in whole seconds, and 100 of them put the file well before a rewrite made
        // by the same test.
        t.actime = t.modtime = time(nullptr) - 100;
        utime(playlistPath(name).c_str(), &t);
    }
};

// Sections missing from the file stay missing in the configuration instead of turning up as empty
// lists, and repeat is off unless the file asks for it.
TEST_F(PlaylistLoad, MainOnlyFileLoadsWithDefaults) {
    Json::Value p;
    p["name"] = "only";
    p["mainPlaylist"] = list({ pause(1), pause(2) });
    writePlaylist("only", p);
    Playlist pl(nullptr);
    ASSERT_EQ(1, pl.Load("only"));
    Json::Value config = pl.GetConfig();
    EXPECT_FALSE(config.isMember("leadIn"));
    EXPECT_FALSE(config.isMember("leadOut"));
    EXPECT_EQ(2u, config["mainPlaylist"].size());
    EXPECT_EQ(0, pl.GetRepeat());
    EXPECT_EQ("only", pl.GetName());
    EXPECT_TRUE(config["playlistInfo"].isNull());
}

// Type names are case-sensitive: "pause" loads and "Pause" does not. A missing type, an empty
// playlist name and a value that is no object give a null entry as well.
TEST_F(PlaylistLoad, FactoryRejectsUnknownAndInvalidEntries) {
    Json::Value noType;
    noType["duration"] = 1;
    Json::Value capital = pause(1);
    capital["type"] = "Pause";
    Json::Value upperPlaylist;
    upperPlaylist["type"] = "Playlist";
    upperPlaylist["name"] = "x";
    Json::Value emptySub;
    emptySub["type"] = "playlist";
    emptySub["name"] = "";
    Playlist pl(nullptr);
    EXPECT_EQ(nullptr, pl.LoadPlaylistEntry(noType));
    EXPECT_EQ(nullptr, pl.LoadPlaylistEntry(capital));
    EXPECT_EQ(nullptr, pl.LoadPlaylistEntry(upperPlaylist));
    EXPECT_EQ(nullptr, pl.LoadPlaylistEntry(emptySub));
    EXPECT_EQ(nullptr, pl.LoadPlaylistEntry(Json::Value("not an object")));

    Json::Value kept = pause(1);
    // Keys the entry type does not know must survive a load, or data stored by other programs
    // would be lost when the configuration is written back.
    kept["custom"] = "stays";
    kept["note"] = "n";
    auto entry = pl.LoadPlaylistEntry(kept);
    ASSERT_NE(nullptr, entry);
    Json::Value config = entry->GetConfig();
    EXPECT_EQ("stays", config["custom"].asString());
    EXPECT_EQ("n", config["note"].asString());
    EXPECT_EQ("pause", config["type"].asString());
    // Each "%t" becomes the entry type, so "x%ty%t" turns into x, pause, y, pause; text without a
    // placeholder comes back unchanged.
    EXPECT_EQ("xpauseypause", entry->ReplaceMatches("x%ty%t"));
    EXPECT_EQ("plain", entry->ReplaceMatches("plain"));

    // A command entry reports its object as written.
    Json::Value cmd = rec("w");
    cmd["extra"] = 1;
    auto command = pl.LoadPlaylistEntry(cmd);
    ASSERT_NE(nullptr, command);
    EXPECT_EQ(cmd, command->GetConfig());
}

TEST_F(PlaylistLoad, InclusionDepthIsLimited) {
    // p0 includes p1 ... includes p5; p5 is the sixth and is refused.
    for (int i = 0; i <= 5; i++) {
        Json::Value p;
        p["name"] = "p" + std::to_string(i);
        // The recording entry comes first, which makes the inclusion main entry 2 in each file;
        // the place text below relies on that.
        Json::Value main = list({ rec("w" + std::to_string(i)) });
        if (i < 5) {
            Json::Value inc;
            inc["type"] = "playlist";
            inc["name"] = "p" + std::to_string(i + 1);
            main.append(inc);
        }
        p["mainPlaylist"] = main;
        writePlaylist("p" + std::to_string(i), p);
    }
    LogCapture log(media);
    Player::INSTANCE.StartPlaylist("p0");
    runUntilIdle();
    // p0 is level 0 and p4 level 4, so five words are played and "w5" is missing. The refused
    // inclusion does not stop the rest.
    EXPECT_EQ((Words{ "w0", "w1", "w2", "w3", "w4" }), played());
    EXPECT_NE(std::string::npos, log.text().find("Sub-playlist depth exceeded 5 trying to include 'p5'"));

    // Named where it is left out, when it starts and when it is scheduled.
    const std::string place = "main entry 2 of playlist 'p4' (included through main entry 2 of 'p0', then main "
                              "entry 2 of 'p1', then main entry 2 of 'p2', then main entry 2 of 'p3')";
    const std::string problem =
        "'p5' would be included 5 deep, and inclusions are followed 4 deep at most: it is left out";
    Words warned;
    for (const auto& w : WarningHolder::GetWarnings()) {
        // Keeps only warnings that begin with this playlist's name, as the list may hold others.
        if (w.find("Playlist p0") == 0) {
            warned.push_back(w);
        }
    }
    EXPECT_EQ(warned, Words{ "Playlist p0, " + place + ": " + problem });
    Words found;
    // The check of the file must give the same place and wording as the warning at start, so users
    // see one message for one fault.
    for (const auto& f : FindPlaylistFileProblems("p0")) {
        found.push_back(f.place.Describe() + ": " + f.problem);
    }
    EXPECT_EQ(found, Words{ place + ": " + problem });
}

// A playlist that includes itself eight times in one section would grow to
// thousands of entries over four levels, with tens of thousands of depth
// errors; the load stops at its bound with one warning and names each
// refused inclusion once.
TEST_F(PlaylistLoad, SelfInclusionIsBoundedAndReportedOnce) {
    // Unbounded, levels 0 to 4 would hold 1 + 8 + 64 + 512 + 4096 = 4681 pauses, and the 4096
    // copies on the last level would refuse 8 inclusions each, 32768 in all.
    Json::Value main = list({ pause(1) });
    for (int i = 0; i < 8; ++i) {
        Json::Value inc;
        inc["type"] = "playlist";
        inc["name"] = "self";
        main.append(inc);
    }
    Json::Value p;
    p["name"] = "self";
    p["mainPlaylist"] = main;
    writePlaylist("self", p);

    LogCapture log(media);
    Player::INSTANCE.StartPlaylist("self");
    // Taken while the playlist is loaded and playing, then examined after the stop.
    const Json::Value config = Player::INSTANCE.GetConfig();
    Player::INSTANCE.StopNow(1);
    const auto& entries = config["mainPlaylist"];
    // The lower bound matters too: reaching the limit must keep what was loaded so far, not drop
    // the playlist.
    EXPECT_GT(entries.size(), 0u);
    EXPECT_LE(entries.size(), (Json::ArrayIndex)Playlist::MAX_EXPANDED_ENTRIES);

    const std::string text = log.text();
    // Counts how often a message occurs in the log.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Sub-playlist depth exceeded 5 trying to include 'self'"), 1u);
    EXPECT_EQ(count("expands to more than"), 1u);
    bool warned = false;
    for (const auto& w : WarningHolder::GetWarnings()) {
        // A result of 0 means the warning begins with this text, not merely contains it.
        warned = warned || w.find("Playlist self expands to more than") == 0;
    }
    EXPECT_TRUE(warned);
}

// A playlist entry can be run on its own: the outer playlist is loaded without entries and never
// started, and the entry steps through the inner one itself.
TEST_F(PlaylistLoad, SubPlaylistEntryPlaysItsOwnPlaylist) {
    writePlaylist("inner", playlistOf("inner", Json::Value(), list({ rec("a"), rec("b") }), Json::Value()));
    Json::Value sub;
    sub["type"] = "playlist";
    sub["name"] = "inner";
    Playlist outer(nullptr);
    Json::Value root = playlistOf("outer", Json::Value(), Json::Value(), Json::Value());
    outer.Load(root);
    auto entry = outer.LoadPlaylistEntry(sub);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(1, entry->StartPlaying());
    // The limit of 10 passes turns an entry that never finishes into a failed check instead of an
    // endless loop.
    for (int i = 0; i < 10 && !entry->IsFinished(); i++) {
        entry->Process();
    }
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_EQ((Words{ "a", "b" }), played());
}

TEST_F(PlaylistLoad, RandomNeverPutsTheLastEntryFirst) {
    Json::Value p = playlistOf("r", Json::Value(), list({ rec("a"), rec("b") }), Json::Value(), 1, 3);
    // With this setting the order is shuffled again between loops. After a loop that ended with
    // "b", "b" may not come first, which leaves only "a", "b" for two entries.
    p["random"] = 2;
    writePlaylist("r", p);
    Player::INSTANCE.StartPlaylist("r");
    runUntilIdle();
    // Two entries: every shuffle keeps the order.
    EXPECT_EQ((Words{ "a", "b", "a", "b", "a", "b" }), played());
}

TEST_F(PlaylistLoad, ChangedFileIsReloadedAtTheLoopBoundary) {
    writePlaylist("c", playlistOf("c", Json::Value(), list({ rec("a"), rec("b") }), Json::Value(), 1, 3));
    // Must come before the start, so that the player remembers the old file time and sees the
    // rewrite as newer.
    ageFile("c");
    Player::INSTANCE.StartPlaylist("c");
    step(); // a done, b playing
    // The change comes in the middle of the first loop, which still finishes with "b"; the two
    // remaining loops use the new content.
    writePlaylist("c", playlistOf("c", Json::Value(), list({ rec("new") }), Json::Value(), 1, 3));
    runUntilIdle();
    // The loop counter carries on: three loops in all.
    EXPECT_EQ((Words{ "a", "b", "new", "new" }), played());
}

// A file that no longer parses must not wipe the playlist that is playing.
TEST_F(PlaylistLoad, FailedReloadKeepsTheRunningPlaylist) {
    writePlaylist("c", playlistOf("c", Json::Value(), list({ rec("a"), rec("b") }), Json::Value(), 1, 2));
    ageFile("c");
    LogCapture log(media);
    Player::INSTANCE.StartPlaylist("c");
    // Written after the start, so only the reload at the loop boundary meets the cut-off text.
    zuvtest::writeFile(playlistPath("c"), "{ \"mainPlaylist\": [ truncated");
    runUntilIdle();
    // Both loops play from the copy in memory, and the log has to say that the reload failed.
    EXPECT_EQ((Words{ "a", "b", "a", "b" }), played());
    EXPECT_NE(std::string::npos, log.text().find("Error reloading playlist, continuing with existing copy."));
}

TEST_F(PlaylistLoad, SanitizedMediaNameIsFound) {
    // The results are not looked at, so a folder that already exists does no harm.
    mkdir(media.file("music").c_str(), 0755);
    mkdir(media.file("videos").c_str(), 0755);
    zuvtest::writeFile(media.file("music/RockRoll.mp3"), "x");
    zuvtest::writeFile(media.file("videos/clip.mp4"), "x");
    // The "&" is dropped from the name, and the result is returned because a file by that name
    // exists. Without a match the answer is an empty string.
    EXPECT_EQ("RockRoll.mp3", sanitizeMediaName("Rock&Roll.mp3"));
    EXPECT_EQ("clip.mp4", sanitizeMediaName("clip.mp4"));
    EXPECT_EQ("", sanitizeMediaName("missing.mp3"));
}

// Adds nothing to the base fixture; it gives the tests of the status documents a suite name of
// their own.
class PlaylistStatus : public PlaylistTest {};

TEST_F(PlaylistStatus, IdleStatusFields) {
    Json::Value s(Json::objectValue);
    Player::INSTANCE.GetCurrentStatus(s);
    EXPECT_EQ("0", s["repeat_mode"].asString());
    EXPECT_EQ("0", s["current_playlist"]["count"].asString());
    EXPECT_EQ("0", s["current_playlist"]["index"].asString());
    EXPECT_EQ("00:00", s["time_elapsed"].asString());
    // isMember() is used because indexing a non-const Json::Value would create the missing key.
    EXPECT_FALSE(s.isMember("seconds_elapsed"));
    EXPECT_FALSE(s.isMember("breadcrumbs"));

    Json::Value info = Player::INSTANCE.GetInfo();
    EXPECT_EQ("idle", info["currentState"].asString());
    EXPECT_TRUE(info["currentEntry"].isNull());
    Json::Value mqtt = Player::INSTANCE.GetMqttStatusJSON();
    EXPECT_EQ("idle", mqtt["status"].asString());
    EXPECT_EQ(0u, mqtt["activePlaylists"].size());
}

TEST_F(PlaylistStatus, PlayingStatusFieldsAndPositions) {
    Json::Value p = playlistOf("shows/xmas.json", list({ pause(1), pause(2), pause(3) }), list({ pause(4), pause(90) }),
                               Json::Value(), 1);
    p["desc"] = "d";
    writePlaylist("x", p);
    // The start position counts from zero, so 4 is the fifth entry, the 90-second pause, which the
    // status reports as index "5".
    Player::INSTANCE.StartPlaylist("x", -1, 4);
    // 65.5 of 90 seconds are played and 24.5 remain. Both are cut to whole seconds, giving 65 and
    // 24, which do not add up to 90.
    clock.advanceMS(65500);
    Json::Value s(Json::objectValue);
    Player::INSTANCE.GetCurrentStatus(s);
    EXPECT_TRUE(s["repeat_mode"].isInt());
    // The name shown is the last part of the "name" field without its folder and ".json", not the
    // file name "x".
    EXPECT_EQ("xmas", s["current_playlist"]["playlist"].asString());
    EXPECT_EQ("d", s["current_playlist"]["description"].asString());
    EXPECT_EQ("5", s["current_playlist"]["index"].asString());
    EXPECT_EQ("5", s["current_playlist"]["count"].asString());
    EXPECT_EQ("pause", s["current_playlist"]["type"].asString());
    EXPECT_EQ("65", s["seconds_played"].asString());
    EXPECT_EQ("65", s["seconds_elapsed"].asString());
    EXPECT_EQ("24", s["seconds_remaining"].asString());
    EXPECT_EQ("01:05", s["time_elapsed"].asString());
    EXPECT_EQ("00:24", s["time_remaining"].asString());

    // Whole-playlist positions: 1 + 2 + 3 + 4 seconds before this entry.
    int position = 0;
    uint64_t offset = 0;
    // Returns the time since the start of the whole playlist, 75500 ms, and fills in the
    // zero-based position and the time within that entry.
    EXPECT_EQ(10000u + 65500u, playlist->GetCurrentPosInMS(position, offset));
    EXPECT_EQ(4, position);
    EXPECT_EQ(65500u, offset);
    // Three entries come before position 3: 1 + 2 + 3 seconds.
    EXPECT_EQ(6000u, playlist->GetPosStartInMS(3));
    // The argument is changed: 6500 ms falls into position 3, which starts at 6000, so 500 is left
    // as the offset within it.
    uint64_t ms = 6500;
    EXPECT_EQ(3, Player::INSTANCE.FindPosForMS(ms));
    EXPECT_EQ(500u, ms);
    // The playlist is 100 seconds long, so 1000 seconds lie beyond its end; that gives -1 and sets
    // the offset to 0.
    ms = 1000000;
    EXPECT_EQ(-1, Player::INSTANCE.FindPosForMS(ms));
    EXPECT_EQ(0u, ms);

    Json::Value mqtt = Player::INSTANCE.GetMqttStatusJSON();
    ASSERT_EQ(1u, mqtt["activePlaylists"].size());
    EXPECT_EQ("pause", mqtt["activePlaylists"][0]["currentItems"][0]["type"].asString());
}

// An entry that runs over its length (a step that comes late) reports no
// remaining time rather than a wrapped-around one.
TEST_F(PlaylistStatus, RemainingTimeNeverWrapsBelowZero) {
    writePlaylist("x", playlistOf("x", Json::Value(), list({ pause(2) }), Json::Value()));
    Player::INSTANCE.StartPlaylist("x");
    // No step follows, so the 2-second entry is still current after 5 seconds. An unsigned 2 - 5
    // would come out as a huge number.
    clock.advanceSeconds(5);
    Json::Value s(Json::objectValue);
    Player::INSTANCE.GetCurrentStatus(s);
    EXPECT_EQ("0", s["seconds_remaining"].asString());
    EXPECT_EQ("00:00", s["time_remaining"].asString());
    EXPECT_EQ(0, Player::INSTANCE.GetConfig()["mainPlaylist"][0]["remaining"].asInt());
}

TEST_F(PlaylistStatus, BreadcrumbsOfNestedChildren) {
    writePlaylist("top", playlistOf("top", Json::Value(), list({ pause(1), pause(1) }), Json::Value()));
    writePlaylist("mid", playlistOf("mid", Json::Value(), list({ pause(1), pause(1) }), Json::Value()));
    writePlaylist("leaf", playlistOf("leaf", Json::Value(), list({ pause(5) }), Json::Value()));
    Player::INSTANCE.StartPlaylist("top");
    // With -1 for both start and end item no range is set, and the step that follows switches to
    // the inserted playlist.
    Player::INSTANCE.InsertPlaylistImmediate("mid", -1, -1);
    step();
    ASSERT_EQ("mid", Player::INSTANCE.GetPlaylistName());
    Player::INSTANCE.InsertPlaylistImmediate("leaf", -1, -1);
    step();
    ASSERT_EQ("leaf", Player::INSTANCE.GetPlaylistName());
    Json::Value s(Json::objectValue);
    Player::INSTANCE.GetCurrentStatus(s);
    // The crumbs run from the outermost playlist to the direct parent; the one now playing is not
    // among them.
    ASSERT_EQ(2u, s["breadcrumbs"].size());
    EXPECT_EQ("top", s["breadcrumbs"][0].asString());
    EXPECT_EQ("mid", s["breadcrumbs"][1].asString());
}

TEST_F(PlaylistStatus, PauseEntryTiming) {
    writePlaylist("x", playlistOf("x", Json::Value(), list({ pause(2.5), pause(10), rec("end") }), Json::Value()));
    Player::INSTANCE.StartPlaylist("x");
    // One millisecond short of 2.5 seconds, so the fraction of the duration must count and the
    // entry must not end early.
    clock.advanceMS(2499);
    step();
    EXPECT_EQ(1, Player::INSTANCE.GetPosition());
    clock.advanceMS(1);
    step();
    EXPECT_EQ(2, Player::INSTANCE.GetPosition());
    // Pause the 10-second entry after 4 seconds, resume a minute later.
    clock.advanceSeconds(4);
    Player::INSTANCE.Pause();
    EXPECT_EQ(5, Player::INSTANCE.GetStatus());
    clock.advanceSeconds(60);
    // The clock is far past the entry's 10 seconds, yet a paused entry must not end on this step.
    step();
    Player::INSTANCE.Resume();
    EXPECT_EQ(1, Player::INSTANCE.GetStatus());
    // 4 seconds were played before the pause, so 6000 ms are left; the paused minute does not
    // count. 5999 is still too early and one more millisecond ends the entry.
    clock.advanceMS(5999);
    step();
    EXPECT_EQ(2, Player::INSTANCE.GetPosition());
    clock.advanceMS(1);
    step();
    EXPECT_EQ(3, Player::INSTANCE.GetPosition());
}

TEST_F(PlaylistStatus, PlayerStatusDocument) {
    writePlaylist("x", playlistOf("x", Json::Value(), list({ pause(3) }), Json::Value()));
    // Position 0 is the first entry, reported below as 1, and the last argument is the priority.
    Player::INSTANCE.StartPlaylist("x", 0, -1, -1, 7);
    Json::Value doc = Player::INSTANCE.GetStatusJSON();
    ASSERT_EQ(1u, doc["playlists"].size());
    const Json::Value& p = doc["playlists"][0];
    EXPECT_EQ("playing", p["currentState"].asString());
    EXPECT_EQ("x", p["name"].asString());
    EXPECT_EQ(1, p["status"].asInt());
    EXPECT_FALSE(p["scheduled"].asBool());
    EXPECT_EQ(1, p["position"].asInt());
    EXPECT_EQ(7, p["priority"].asInt());
    // Started by hand, so there is no stop time, and the document says 0 rather than leaving the
    // key out.
    EXPECT_EQ(0, p["stopTime"].asInt64());
    EXPECT_EQ(1u, p["details"]["mainPlaylist"].size());
    EXPECT_GT(p["lastModified"].asInt64(), 0);
    // Only the presence of these keys is checked, since clients read them even when no schedule is
    // involved.
    for (const char* key : { "origStartTime", "origStopTime", "startTime", "stopMethod" }) {
        EXPECT_TRUE(p.isMember(key)) << key;
    }
}

} // namespace
