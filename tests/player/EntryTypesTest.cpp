// The entry factory knows every entry type by its exact name, and the
// plug-in entry, which has no behaviour of its own.
#include "player/PlaylistTestSupport.h"

#include "Player.h"
#include "Playlist.h"
#include "PlaylistEntryBase.h"

using zuvtest::LogCapture;
using zuvtest::PlaylistTest;
using Words = std::vector<std::string>;

namespace {

using EntryTypes = PlaylistTest;

// Sets "type" first and then copies the given pairs over it. Without a second argument the entry
// holds nothing but its type, which is all the plug-in entry needs.
Json::Value entryOf(const char* type, std::initializer_list<std::pair<const char*, Json::Value>> keys = {}) {
    Json::Value e;
    e["type"] = type;
    for (const auto& [k, v] : keys) {
        e[k] = v;
    }
    return e;
}

// Each entry carries keys its type can load with, so a null result points at the type name. The
// type is then read back twice, from the entry object and from the configuration it reports.
TEST_F(EntryTypes, FactoryMakesEachTypeFromItsName) {
    const Json::Value entries[] = {
        entryOf("both", { { "sequenceName", "a.vseq" }, { "mediaName", "a.mp3" } }),
        entryOf("branch", { { "branchTest", "Loop" } }),
        entryOf("dynamic", { { "subType", "file" }, { "dataFile", "/nowhere" } }),
        entryOf("effect", { { "effectName", "fx" } }),
        entryOf("media", { { "mediaName", "a.mp3" } }),
        entryOf("pause", { { "duration", 1 } }),
        entryOf("plugin"),
        entryOf("remap",
                { { "action", "add" }, { "source", 1 }, { "destination", 4 }, { "count", 3 }, { "loops", 1 } }),
        entryOf("script", { { "scriptName", "s.sh" } }),
        entryOf("sequence", { { "sequenceName", "a.vseq" } }),
        entryOf("url", { { "url", "http://127.0.0.1/" } }),
        entryOf("command", { { "command", "Record" } }),
    };
    Playlist pl(nullptr);
    for (const auto& e : entries) {
        SCOPED_TRACE(e["type"].asString());
        auto entry = pl.LoadPlaylistEntry(e);
        // Fatal, because the next two lines dereference the entry.
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(e["type"].asString(), entry->GetType());
        EXPECT_EQ(e["type"].asString(), entry->GetConfig()["type"].asString());
    }
    // Apart from the capital B this is the branch entry that loaded above, so only the case of the
    // name can be what refuses it.
    EXPECT_EQ(nullptr, pl.LoadPlaylistEntry(entryOf("Branch", { { "branchTest", "Loop" } })));
}

// Puts one unusable entry ahead of a recording one. The playlist must still start, hold only the
// second entry and play it, with the reason for the drop in the log.
TEST_F(EntryTypes, EntriesWithoutTheirRequiredKeyAreDropped) {
    struct Case {
        Json::Value entry;
        const char* logged;
    } cases[] = {
        { entryOf("script", { { "blocking", true } }), "Missing scriptName entry" },
        { entryOf("script", { { "scriptName", Json::Value(Json::objectValue) } }), "Missing scriptName entry" },
        { entryOf("effect", { { "startChannel", 1 } }), "Missing effectName entry" },
        { entryOf("remap", { { "action", "add" }, { "source", 1 } }), "Missing destination entry" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        zuvtest::TempDir logDir;
        // A fresh log for each case: the first two expect the same message, so a shared log would
        // let the first case satisfy the second.
        LogCapture log(logDir);
        clearPlayed();
        writePlaylist("p", playlistOf("p", Json::Value(), list({ c.entry, rec("after") }), Json::Value()));
        ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("p"));
        // Checked before the playlist is stepped: one of the two written entries is left, so the
        // drop happens at load and not when the entry's turn comes.
        EXPECT_EQ(1u, Player::INSTANCE.GetConfig()["mainPlaylist"].size());
        runUntilIdle();
        EXPECT_EQ((Words{ "after" }), played());
        EXPECT_NE(std::string::npos, log.text().find(c.logged));
    }
}

TEST_F(EntryTypes, PluginEntryHoldsThePlaylistUntilMovedOn) {
    writePlaylist("p", playlistOf("p", Json::Value(), list({ entryOf("plugin"), rec("after") }), Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("p"));
    step(20);
    // Ten minutes on the test's clock, to show that elapsed time does not end the entry either.
    clock.advanceSeconds(600);
    step(5);
    EXPECT_TRUE(played().empty());
    EXPECT_EQ("plugin", Player::INSTANCE.GetInfo()["currentEntry"]["type"].asString());
    // The explicit move is what ends the plug-in entry; only then may "after" be recorded.
    Player::INSTANCE.NextItem();
    runUntilIdle();
    EXPECT_EQ((Words{ "after" }), played());
}

} // namespace
