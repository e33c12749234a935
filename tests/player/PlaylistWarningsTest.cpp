// Mistakes in playlist files and the warnings that name them: the playlist
// file holding the entry, the entry's number in its section there, the way
// in through inclusions, once per entry however often inclusions repeat it.
#include "player/PlaylistTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>

#include "Player.h"
#include "PlaylistFileProblems.h"
#include "Scheduler.h"
#include "Warnings.h"
#include "common.h"
#include "settings.h"

using zuvtest::PlaylistTest;
using Words = std::vector<std::string>;

namespace {

const char* const TYPES = "(the entry types are: both, branch, command, dynamic, effect, image, media, pause, "
                          "playlist, plugin, remap, script, sequence, url)";

class PlaylistWarnings : public PlaylistTest {
protected:
    void SetUp() override {
        PlaylistTest::SetUp();
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
        // 'show' includes 'inner' at its 4th main entry, and 'inner' includes
        // 'deep' at its 3rd; 'self' includes itself.
        zuvtest::writeFile(playlistPath("show"), R"({"name": "The show",
            "leadIn": [{"type": "sequence", "sequenceName": "missing1.vseq"}],
            "mainPlaylist": [
                {"type": "command", "command": "Record", "args": ["a"]},
                {"type": "Sequence", "sequenceName": "a.vseq"},
                {"type": "command", "command": "Record", "args": ["b"]},
                {"type": "playlist", "name": "inner"},
                {"duration": 1},
                7,
                {"type": "command", "command": "Record", "args": ["c"]}],
            "leadOut": [{"type": "media", "mediaName": "gone.mp3"}]})");
        zuvtest::writeFile(playlistPath("inner"), R"({"name": "inner", "mainPlaylist": [
                {"type": "command", "command": "Record", "args": ["i"]},
                {"type": "sequence", "sequenceName": "missing5.vseq"},
                {"type": "playlist", "name": "deep"}]})");
        zuvtest::writeFile(playlistPath("deep"), R"({"name": "deep", "leadIn": [
                {"type": "Pause", "duration": 1},
                {"type": "command", "command": "Record", "args": ["d"]}]})");
        zuvtest::writeFile(playlistPath("self"), R"({"name": "self", "mainPlaylist": [
                {"type": "playlist", "name": "self"},
                {"type": "sequence", "sequenceName": "selfmissing.vseq"},
                {"type": "Command", "command": "Record", "args": ["x"]},
                {"type": "command", "command": "Record", "args": ["s"]}]})");
    }

    struct Mistake {
        const char* what;
        const char* playlist;
        std::string place;
        std::string problem;
        // The loader leaves the entry out, and says so.
        bool skipped = true;
    };

    std::vector<Mistake> mistakes() const {
        const std::string sequences = " does not exist (looked for it in " + media.file("sequences") + ")";
        return {
            { "a missing sequence in the lead-in", "show", "lead-in entry 1",
              "sequence file missing1.vseq" + sequences },
            { "a type with a capital", "show", "main entry 2", std::string("unknown entry type 'Sequence' ") + TYPES },
            { "a missing sequence in an included playlist", "show",
              "main entry 2 of playlist 'inner' (included through main entry 4 of 'show')",
              "sequence file missing5.vseq" + sequences },
            { "an unknown type two inclusions down", "show",
              "lead-in entry 1 of playlist 'deep' (included through main entry 4 of 'show', then main entry 3 of "
              "'inner')",
              std::string("unknown entry type 'Pause' ") + TYPES },
            { "no type", "show", "main entry 5", std::string("the entry has no \"type\" text ") + TYPES },
            { "no object", "show", "main entry 6", "the entry is not a JSON object with a \"type\"" },
            { "a missing song in the lead-out", "show", "lead-out entry 1",
              "media file gone.mp3 does not exist (looked for it in " + media.file("music") + " and " +
                  media.file("videos") + ")" },
            { "a missing sequence in a playlist that includes itself", "self", "main entry 2",
              "sequence file selfmissing.vseq" + sequences },
            { "an unknown type in a playlist that includes itself", "self", "main entry 3",
              std::string("unknown entry type 'Command' ") + TYPES },
            { "the inclusion of itself", "self", "main entry 1",
              "'self' includes itself, a loop: inclusions are followed 4 deep, then left out; remove this inclusion",
              false },
        };
    }

    // A schedule that plays each of the playlists every evening.
    void schedulePlaylists(std::initializer_list<const char*> playlists) {
        Json::Value schedule(Json::arrayValue);
        for (const char* playlist : playlists) {
            Json::Value e;
            e["enabled"] = 1;
            e["playlist"] = playlist;
            e["day"] = 7;
            e["startTime"] = "18:00:00";
            e["endTime"] = "22:00:00";
            schedule.append(e);
        }
        zuvtest::writeFile(media.file("config/schedule.json"), SaveJsonToString(schedule));
    }

    // The warnings that hold the text.
    static Words warningsWith(const std::string& text) {
        Words found;
        for (const auto& w : WarningHolder::GetWarnings()) {
            if (w.find(text) != std::string::npos) {
                found.push_back(w);
            }
        }
        return found;
    }
};

// What the scheduler warns of when it loads a schedule that names the
// playlist: each mistake once, where it is in the files.
TEST_F(PlaylistWarnings, TheFilesAreReadForMistakesWithoutLoadingThem) {
    for (const char* playlist : { "show", "self" }) {
        SCOPED_TRACE(playlist);
        Words expected;
        for (const auto& m : mistakes()) {
            if (std::string(m.playlist) == playlist) {
                expected.push_back(m.place + ": " + m.problem);
            }
        }
        Words found;
        for (const auto& f : FindPlaylistFileProblems(playlist)) {
            found.push_back(f.place.Describe() + ": " + f.problem);
        }
        std::sort(expected.begin(), expected.end());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(expected, found);
    }
}

// Loading and playing: the faulty entries are skipped with one warning
// each, named as above, and the rest plays.
TEST_F(PlaylistWarnings, LoadingAndPlayingWarnOnceOfEachMistakeAndPlayTheRest) {
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("show"));
    EXPECT_LT(runUntilIdle(), 200);
    EXPECT_EQ((Words{ "a", "b", "i", "d", "c" }), played());
    clearPlayed();
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("self"));
    EXPECT_LT(runUntilIdle(), 200);
    EXPECT_EQ((Words{ "s", "s", "s", "s", "s" }), played()) << "four inclusions load, as deep as they go";

    Words expected;
    for (const auto& m : mistakes()) {
        expected.push_back("Playlist " + std::string(m.playlist) + ", " + m.place + ": " + m.problem +
                           (m.skipped ? "; the entry is skipped" : ""));
    }
    Words warned = warningsWith("Playlist show");
    for (const auto& w : warningsWith("Playlist self")) {
        warned.push_back(w);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(warned.begin(), warned.end());
    EXPECT_EQ(expected, warned);
}

// Playlist files that cannot be read (tests/fixtures/mistakes/playlists):
// the scheduler names them when it loads or reloads a schedule of them,
// with the file, the line and the column, at the entry that includes one;
// not at show time. So are sections under a key a little off theirs, whose
// entries are never played, also when the playlist starts. A file mended
// takes its warning away at the next reload.
TEST_F(PlaylistWarnings, ScheduledPlaylistFilesThatCannotBeReadAreWarnedAtScheduleLoad) {
    for (const auto& f :
         std::filesystem::directory_iterator(zuvtest::sourceDir() + "/tests/fixtures/mistakes/playlists")) {
        std::filesystem::copy_file(f.path(), media.file("playlists/" + f.path().filename().string()),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    schedulePlaylists({ "night", "evening", "keys" });
    SetSetting("DisableScheduler", 0);

    const std::string misnamed =
        "the key \"MainPlaylist\" is not read, so the entries under it are not played; name it \"mainPlaylist\"";
    const std::string misnamedIn = "the key \"MainPlaylist\" of " + media.file("playlists/keys.json") +
                                   " is not read, so the entries under it are not played; name it \"mainPlaylist\"";
    const std::string garbled = media.file("playlists/garbled.json") +
                                " is not valid JSON at line 5, column 1: Missing ',' or ']' in array "
                                "declaration";
    struct Mistake {
        const char* what;
        std::string warning;
    };
    const Mistake mistakes[] = {
        { "a missing comma in the scheduled playlist",
          "Scheduled playlist 'night': " + media.file("playlists/night.json") +
              " is not valid JSON at line 3, column 5: Missing ',' or '}' in object declaration" },
        { "an included playlist that is no JSON", "Scheduled playlist 'evening', main entry 2: " + garbled },
        { "an included playlist that is not there",
          "Scheduled playlist 'evening', main entry 3: " + media.file("playlists/absent.json") + " does not exist" },
        { "the same, included a level down",
          "Scheduled playlist 'evening', main entry 1 of playlist 'middle' (included through main entry 4 of "
          "'evening'): " +
              garbled },
        { "a section under a key in other letter case", "Scheduled playlist 'keys': " + misnamed },
        { "the same, included", "Scheduled playlist 'evening', main entry 5: " + misnamedIn },
    };
    auto scheduled = [] {
        Words found = warningsWith("Scheduled playlist");
        std::sort(found.begin(), found.end());
        return found;
    };
    Words expected;
    for (const auto& m : mistakes) {
        expected.push_back(m.warning);
    }
    std::sort(expected.begin(), expected.end());

    auto sched = std::make_unique<Scheduler>();
    scheduler = sched.get();
    EXPECT_EQ(scheduled(), expected);

    // When the playlists start, the player says the same of what it loads.
    EXPECT_EQ(0, Player::INSTANCE.StartPlaylist("keys"));
    EXPECT_EQ(warningsWith("Playlist keys: "), Words{ "Playlist keys: " + misnamed });
    EXPECT_EQ(1, Player::INSTANCE.StartPlaylist("evening"));
    EXPECT_EQ(warningsWith("Playlist evening, main entry 5: "),
              Words{ "Playlist evening, main entry 5: " + misnamedIn });
    Player::INSTANCE.StopNow(1);

    zuvtest::writeFile(playlistPath("night"), R"({"name": "night", "mainPlaylist": []})");
    sched->ReloadScheduleFile();
    clock.advanceSeconds(1);
    sched->ScheduleProc();
    expected.erase(std::find(expected.begin(), expected.end(), mistakes[0].warning));
    EXPECT_EQ(scheduled(), expected) << "mended at the reload";
    scheduler = nullptr;
    sched.reset();
}

// Entries that do not play as written (tests/fixtures/mistakes/playlists:
// entries, loopA and loopB): an "enabled" written as a word, the key that
// names what an entry plays written a little off it, and playlists that
// include each other. Each is named with the file, the entry and what to
// change when a schedule that names the playlist loads, and again when it
// starts, saying what becomes of the entry: the words turn their entries
// off, the rest plays.
TEST_F(PlaylistWarnings, EntriesThatDoNotPlayAsWrittenAreNamedAtScheduleLoadAndAtStart) {
    for (const auto& f :
         std::filesystem::directory_iterator(zuvtest::sourceDir() + "/tests/fixtures/mistakes/playlists")) {
        std::filesystem::copy_file(f.path(), media.file("playlists/" + f.path().filename().string()),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // There for the file check; it does not play.
    std::filesystem::create_directories(media.file("sequences"));
    zuvtest::writeFile(media.file("sequences/intro.vseq"), "x");
    const std::string off = " is read as 0, so the entry is off; write 1 to play it or 0 to leave it off";
    const std::string skipped = "; the entry is skipped";
    const Mistake mistakes[] = {
        { "a word for off", "entries", "main entry 2", "'enabled' is not a number: \"no\"" + off },
        { "a word for on", "entries", "main entry 3", "'enabled' is not a number: \"yes\"" + off },
        { "the beginning of the key", "entries", "main entry 4",
          "unknown key \"sequence\" (did you mean \"sequenceName\"?)" + skipped },
        { "the same, of a media entry", "entries", "main entry 5",
          "unknown key \"media\" (did you mean \"mediaName\"?)" + skipped },
        { "the media of a sequence with media", "entries", "main entry 6",
          "unknown key \"medianame\" (did you mean \"mediaName\"?); the sequence plays without its media" },
        { "the picture of an image", "entries", "main entry 7",
          "unknown key \"image\" (did you mean \"imagePath\"?)" + skipped },
        { "other letter case", "entries", "main entry 8",
          "unknown key \"ScriptName\" (did you mean \"scriptName\"?)" + skipped },
        { "capitals", "entries", "main entry 9",
          "unknown key \"URL\" (did you mean \"url\"?); it has no URL and requests nothing" },
        { "an underscore", "entries", "main entry 10",
          "unknown key \"effect_name\" (did you mean \"effectName\"?)" + skipped },
        { "a longer key for an inclusion", "entries", "main entry 11",
          "unknown key \"playlistName\" (did you mean \"name\"?); nothing is included" },
        { "inclusions in a loop", "loopA",
          "main entry 1 of playlist 'loopB' (included through main entry 2 of 'loopA')",
          "'loopA' includes 'loopB', which includes 'loopA' again, a loop: inclusions are followed 4 deep, then left "
          "out; remove one of these inclusions" },
    };
    schedulePlaylists({ "entries", "loopA" });
    SetSetting("DisableScheduler", 0);
    auto sorted = [](Words words) {
        std::sort(words.begin(), words.end());
        return words;
    };
    Words scheduled;
    Words started;
    for (const auto& m : mistakes) {
        scheduled.push_back("Scheduled playlist '" + std::string(m.playlist) + "', " + m.place + ": " + m.problem);
        started.push_back("Playlist " + std::string(m.playlist) + ", " + m.place + ": " + m.problem);
    }

    auto sched = std::make_unique<Scheduler>();
    scheduler = sched.get();
    EXPECT_EQ(sorted(warningsWith("Scheduled playlist")), sorted(scheduled));

    // What loading says (playing the faulty entries may add more).
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("entries"));
    Words warned = warningsWith("Playlist entries,");
    EXPECT_LT(runUntilIdle(), 200);
    EXPECT_EQ((Words{ "on", "one", "end" }), played()) << "a number in quotes is a number";
    clearPlayed();
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("loopA"));
    for (const auto& w : warningsWith("Playlist loopA,")) {
        warned.push_back(w);
    }
    EXPECT_EQ(sorted(warned), sorted(started));
    EXPECT_LT(runUntilIdle(), 200);
    EXPECT_EQ((Words{ "A", "A", "A", "B", "B" }), played()) << "the loop is followed as deep as inclusions go";
    scheduler = nullptr;
    sched.reset();
}

// An inclusion switched off ("enabled" 0, false, or a word read as 0)
// includes nothing, as every other entry that is off plays nothing: it is
// left out when the playlist loads and when a schedule that names it is
// read, and it closes no loop and goes no deeper. Only the word is warned
// of.
TEST_F(PlaylistWarnings, InclusionsSwitchedOffAreLeftOutAtLoadAndInTheChecks) {
    auto inclusion = [](const std::string& name, const char* enabled) {
        return zuvtest::parseJson(R"({"type": "playlist", "name": ")" + name + R"(", "enabled": )" + enabled + "}");
    };
    writePlaylist("inner", playlistOf("inner", Json::Value(), list({ rec("i") }), Json::Value()));
    writePlaylist("offSelf",
                  playlistOf("offSelf", Json::Value(), list({ inclusion("offSelf", "0"), rec("s") }), Json::Value()));
    writePlaylist("falseSelf", playlistOf("falseSelf", Json::Value(),
                                          list({ inclusion("falseSelf", "false"), rec("f") }), Json::Value()));
    writePlaylist("wordOff", playlistOf("wordOff", Json::Value(), list({ inclusion("inner", "\"no\""), rec("w") }),
                                        Json::Value()));
    writePlaylist("offMissing",
                  playlistOf("offMissing", Json::Value(), list({ rec("m"), inclusion("nosuch", "0") }), Json::Value()));
    // deep1 includes deep2 ... deep5, whose inclusion of deep6, a level
    // too deep, is off.
    for (int i = 1; i <= 6; i++) {
        const std::string name = "deep" + std::to_string(i);
        Json::Value main = list({ rec("d" + std::to_string(i)) });
        if (i < 6) {
            main.append(inclusion("deep" + std::to_string(i + 1), i == 5 ? "0" : "1"));
        }
        writePlaylist(name, playlistOf(name, Json::Value(), main, Json::Value()));
    }
    const struct {
        const char* playlist;
        Words played;
        Words problems; // of the playlist's own file, "<place>: <problem>"
    } cases[] = {
        { "offSelf", { "s" }, {} },
        { "falseSelf", { "f" }, {} },
        { "wordOff",
          { "w" },
          { "main entry 1: 'enabled' is not a number: \"no\" is read as 0, so the entry is off; write 1 to play it or "
            "0 to leave it off" } },
        { "offMissing", { "m" }, {} },
        { "deep1", { "d1", "d2", "d3", "d4", "d5" }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.playlist);
        Words found;
        for (const auto& f : FindPlaylistFileProblems(c.playlist)) {
            found.push_back(f.place.Describe() + ": " + f.problem);
        }
        EXPECT_EQ(found, c.problems) << "read for the schedule";

        clearPlayed();
        ASSERT_EQ(1, Player::INSTANCE.StartPlaylist(c.playlist));
        EXPECT_LT(runUntilIdle(), 200);
        EXPECT_EQ(played(), c.played);
        Words warned;
        for (const auto& w : warningsWith("Playlist " + std::string(c.playlist) + ",")) {
            warned.push_back(w.substr(w.find(", ") + 2));
        }
        EXPECT_EQ(warned, c.problems) << "at the start";
    }
}

// A playlist whose every entry is left out starts nothing: it is empty.
TEST_F(PlaylistWarnings, APlaylistOfUnknownTypesOnlyIsEmpty) {
    zuvtest::writeFile(playlistPath("typos"), R"({"name": "typos", "mainPlaylist": [{"type": "Pause"}]})");
    EXPECT_EQ(0, Player::INSTANCE.StartPlaylist("typos"));
    EXPECT_EQ((Words{ std::string("Playlist typos, main entry 1: unknown entry type 'Pause' ") + TYPES +
                      "; the entry is skipped" }),
              warningsWith("unknown entry type"));
    EXPECT_EQ((Words{ "Playlist typos is empty. Nothing to play." }), warningsWith("is empty"));
}

} // namespace
