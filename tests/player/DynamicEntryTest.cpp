// Dynamic entries: entries fetched from a file, from a URL and from a
// stand-in for a plug-in's callback pages (drain-queue included), bad
// sources, and a graceful stop in the middle.
#include "player/PlaylistTestSupport.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>

#include "Player.h"
#include "Playlist.h"
#include "PlaylistEntryBase.h"
#include "common.h"
#include "support/HttpPeer.h"

using zuvtest::LogCapture;
using zuvtest::PlaylistTest;
using Words = std::vector<std::string>;

namespace {

using namespace std::chrono_literals;

// Plays dynamic entries from files and HTTP sources and checks which fetched entries run in their
// place. Most cases play [entry, after], so the word after shows that the playlist went on
// whatever the source did. HTTP answers arrive on another thread, so those cases step the player
// until a condition holds instead of counting steps. CallbackPeer joins a scripted server with a
// record of its requests; its commands() cuts this prefix off the recorded paths, which lets tests
// compare short command names.
const std::string CALLBACK_PAGE = "/plugin.php?plugin=queue&page=playlistCallback.php&nopage=1&command=";

// Several tests play more than one source in a row. That works because playWithAfter() clears the
// recorded words first and returns only after waiting for the player to become idle.
class DynamicEntry : public PlaylistTest {
protected:
    // key names the field that holds the source and depends on subType: dataFile for a file, url
    // for a URL, pluginName for a plug-in. A null key or a drainQueue of 0 leaves its field out of
    // the entry altogether.
    static Json::Value dynamic(const char* subType, const char* key, const std::string& value, int drainQueue = 0) {
        Json::Value e;
        e["type"] = "dynamic";
        e["subType"] = subType;
        if (key) {
            e[key] = value;
        }
        if (drainQueue) {
            e["drainQueue"] = drainQueue;
        }
        return e;
    }
    static Json::Value mainOf(const Json::Value& entries) {
        Json::Value doc;
        doc["mainPlaylist"] = entries;
        return doc;
    }
    std::string writeSource(const std::string& text) {
        // The counter gives each source its own file name, so a second source in the same test
        // does not overwrite the first.
        std::string path = media.file("source-" + std::to_string(++m_sources) + ".json");
        zuvtest::writeFile(path, text);
        return path;
    }
    // Plays [entry, after] to its end.
    Words playWithAfter(const Json::Value& entry) {
        clearPlayed();
        writePlaylist("d", playlistOf("d", Json::Value(), list({ entry, rec("after") }), Json::Value()));
        EXPECT_EQ(1, Player::INSTANCE.StartPlaylist("d"));
        EXPECT_TRUE(stepUntil([] { return Player::INSTANCE.GetStatus() == 0; })) << "the playlist never ended";
        return played();
    }
    // Steps the player until the condition holds; HTTP answers come in on
    // the entry's own thread, so the steps go on for a while.
    static bool stepUntil(const std::function<bool()>& done) {
        // Bounded by real time, not by the injected clock, because the network thread runs in real
        // time. Process() comes before the condition, so done() sees the state after the step.
        return zuvtest::waitFor(
            [&] {
                Player::INSTANCE.Process();
                return done();
            },
            30s, 2ms);
    }
    // The fetched entry the dynamic entry (the playlist's first) plays.
    static std::string fetchedType() {
        // Missing keys read as null and null reads as an empty text, so before the fetch has
        // arrived this gives "" and can be polled.
        return Player::INSTANCE.GetInfo()["currentEntry"]["dynamic"]["type"].asString();
    }

    // A stand-in for the plug-in pages giving these answers to
    // "loadNextItem", with the requests it saw.
    class CallbackPeer {
    public:
        // Answers are handed out in order, one for each fetch.
        CallbackPeer(const zuvtest::TempDir& dir, const std::vector<Json::Value>& answers) :
            m_record(dir.file("callbacks.jsonl")),
            m_peer(start(dir, answers, m_record)) {}
        std::string host() const { return "127.0.0.1:" + std::to_string(m_peer.port()); }
        std::string url(const std::string& path) const { return m_peer.url(path); }
        // The record holds one JSON object per line. It is read anew on each call, so the result
        // covers the requests seen so far.
        std::vector<Json::Value> requests() const {
            std::vector<Json::Value> out;
            std::istringstream lines(zuvtest::readFile(m_record));
            std::string line;
            while (std::getline(lines, line)) {
                out.push_back(zuvtest::parseJson(line));
            }
            return out;
        }
        // The "command" of each callback request, in order.
        Words commands() const {
            Words out;
            for (const auto& r : requests()) {
                // A path without the prefix, such as /next, is kept whole, so URL tests can use
                // this method too. A path ending in command=loadNextItem becomes loadNextItem.
                std::string path = r["path"].asString();
                out.push_back(path.compare(0, CALLBACK_PAGE.size(), CALLBACK_PAGE) == 0
                                  ? path.substr(CALLBACK_PAGE.size())
                                  : path);
            }
            return out;
        }

    private:
        // Static because it runs in the constructor's initializer list, before m_peer exists.
        static zuvtest::HttpPeer start(const zuvtest::TempDir& dir, const std::vector<Json::Value>& answers,
                                       const std::string& record) {
            Json::Value texts(Json::arrayValue);
            for (const auto& a : answers) {
                // A string is passed on as it stands, anything else is turned into JSON text
                // first. The answers file is therefore an array of texts, not of objects.
                texts.append(a.isString() ? a.asString() : SaveJsonToString(a, ""));
            }
            // Written before the peer is created, which is given this file's name as its first
            // argument.
            zuvtest::writeFile(dir.file("answers.json"), SaveJsonToString(texts));
            return zuvtest::HttpPeer("tests/fixtures/playlists/plugin_callback_peer.py",
                                     { dir.file("answers.json"), record });
        }
        // Must stay declared before m_peer: members are initialized in this order, and start() is
        // handed this path.
        std::string m_record;
        zuvtest::HttpPeer m_peer;
    };

    int m_sources = 0;
};

TEST_F(DynamicEntry, FileSourcePlaysItsEntriesInItsPlace) {
    // The pause keeps the fetched list at its first entry while the clock stands still, so the
    // state in the middle can be examined.
    std::string path = writeSource(SaveJsonToString(mainOf(list({ pause(5), rec("cmd") }))));
    writePlaylist(
        "d", playlistOf("d", Json::Value(), list({ dynamic("file", "dataFile", path), rec("after") }), Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("d"));
    step(3);
    EXPECT_TRUE(played().empty());

    // The fetched pause is what the status describes.
    Json::Value status;
    Player::INSTANCE.GetCurrentStatus(status);
    EXPECT_EQ("pause", status["current_playlist"]["type"].asString());
    // The clock has not moved since the start, so all five seconds are left; the status gives them
    // as text.
    EXPECT_EQ("5", status["seconds_remaining"].asString());
    // The two reports differ: the status names the fetched entry itself, while the player's info
    // keeps the dynamic entry outside with its source and puts the fetched one under "dynamic".
    Json::Value entry = Player::INSTANCE.GetInfo()["currentEntry"];
    EXPECT_EQ("dynamic", entry["type"].asString());
    EXPECT_EQ("file", entry["subType"].asString());
    EXPECT_EQ(path, entry["dataFile"].asString());
    EXPECT_EQ("pause", entry["dynamic"]["type"].asString());

    // Lets the pause run out, after which the rest of the fetched list plays, then the playlist's
    // own next entry.
    clock.advanceSeconds(5);
    runUntilIdle();
    EXPECT_EQ((Words{ "cmd", "after" }), played());
}

TEST_F(DynamicEntry, OnlyTheFirstEntryListOfTheDocumentIsTaken) {
    // Which list is taken does not follow a section's place in a playlist: mainPlaylist wins over
    // leadIn, and leadOut wins over playlistEntries. The losing list is not played at all.
    Json::Value both;
    both["leadIn"] = list({ rec("in") });
    both["mainPlaylist"] = list({ rec("main") });
    Json::Value later;
    later["playlistEntries"] = list({ rec("entries") });
    later["leadOut"] = list({ rec("out") });
    EXPECT_EQ((Words{ "main", "after" }),
              playWithAfter(dynamic("file", "dataFile", writeSource(SaveJsonToString(both)))));
    EXPECT_EQ((Words{ "out", "after" }),
              playWithAfter(dynamic("file", "dataFile", writeSource(SaveJsonToString(later)))));
}

TEST_F(DynamicEntry, BadSourceFinishesTheEntryAndThePlaylistGoesOn) {
    // One bad element rejects the whole fetch. In the last four rows a comes before the bad
    // element and still is not played.
    Json::Value sub;
    sub["type"] = "playlist";
    sub["name"] = "other";
    Json::Value nested = dynamic("command", nullptr, "");
    Json::Value noScript;
    // A script entry with nothing but its type is known by type but fails to initialize, which is
    // a different error from an unknown type.
    noScript["type"] = "script";
    struct Case {
        const char* name;
        std::string text; // the file's content; empty: no file at all
        // Text the log must contain. For an element that is no object the type reads as empty, so
        // the line ends right after the colon and the space.
        std::string logged;
    } cases[] = {
        { "missing file", "", "does not exist" },
        { "junk", "{\"mainPlaylist\": [", "Error parsing JSON: {\"mainPlaylist\": [" },
        { "empty list", SaveJsonToString(mainOf(Json::Value(Json::arrayValue))),
          "Error, no valid playlistEntries in dynamic data!" },
        { "list is no array", "{\"mainPlaylist\": \"x\"}", "Error, no valid playlistEntries in dynamic data!" },
        { "no list", "{\"other\": 1}", "Error, no valid playlistEntries in dynamic data!" },
        { "playlist element", SaveJsonToString(mainOf(list({ rec("a"), sub }))),
          "Invalid Playlist Entry Type: playlist" },
        { "dynamic element", SaveJsonToString(mainOf(list({ rec("a"), nested }))),
          "Invalid Playlist Entry Type: dynamic" },
        { "element that does not load", SaveJsonToString(mainOf(list({ rec("a"), noScript }))),
          "Error initializing script Playlist Entry" },
        { "element no object", SaveJsonToString(mainOf(list({ rec("a"), Json::Value(5) }))),
          "Invalid Playlist Entry Type: \n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zuvtest::TempDir logDir; // each case reads its own log
        LogCapture log(logDir);
        std::string path = c.text.empty() ? media.file("nothing-here.json") : writeSource(c.text);
        EXPECT_EQ((Words{ "after" }), playWithAfter(dynamic("file", "dataFile", path)));
        EXPECT_NE(std::string::npos, log.text().find(c.logged));
    }
}

TEST_F(DynamicEntry, CommandSubTypeFetchesNothing) {
    EXPECT_EQ((Words{ "after" }), playWithAfter(dynamic("command", nullptr, "")));
}

TEST_F(DynamicEntry, DrainQueuePlaysEachFetchUntilTheSourceRunsDry) {
    // The fourth answer is a well-formed document with an empty list; that is how the source says
    // it has run dry.
    CallbackPeer peer(media, { mainOf(list({ rec("q1") })), mainOf(list({ rec("q2") })), mainOf(list({ rec("q3") })),
                               mainOf(Json::Value(Json::arrayValue)) });
    Json::Value entry = dynamic("plugin", "pluginName", "queue", 1);
    entry["pluginHost"] = peer.host();
    EXPECT_EQ((Words{ "q1", "q2", "q3", "after" }), playWithAfter(entry));

    Words expected;
    // Each of the three fetches that bring an entry takes three commands. The fourth brings
    // nothing to start, so its round stops after loadNextItem: 3 * 3 + 2 = 11 requests.
    for (int i = 0; i < 3; i++) {
        expected.insert(expected.end(), { "prepNextItem", "loadNextItem", "startedNextItem" });
    }
    expected.insert(expected.end(), { "prepNextItem", "loadNextItem" });
    EXPECT_EQ(expected, peer.commands());
    // The pages' session cookie comes back on every later request.
    auto requests = peer.requests();
    // Fatal, because the checks below index the requests and need at least the first one.
    ASSERT_EQ(expected.size(), requests.size());
    // The first request cannot carry a cookie yet, as no page has answered.
    EXPECT_EQ("", requests[0]["cookie"].asString());
    for (size_t i = 1; i < requests.size(); i++) {
        EXPECT_EQ("session=zuv", requests[i]["cookie"].asString());
    }
}

TEST_F(DynamicEntry, WithoutDrainQueueOneFetchIsPlayed) {
    // The second answer is there to be noticed: if the entry fetched again, never would be played
    // and further commands would be recorded. Both entries of the single fetch do play.
    CallbackPeer peer(media, { mainOf(list({ rec("a"), rec("b") })), mainOf(list({ rec("never") })) });
    Json::Value entry = dynamic("plugin", "pluginName", "queue");
    entry["pluginHost"] = peer.host();
    EXPECT_EQ((Words{ "a", "b", "after" }), playWithAfter(entry));
    EXPECT_EQ((Words{ "prepNextItem", "loadNextItem", "startedNextItem" }), peer.commands());
}

TEST_F(DynamicEntry, GracefulStopEndsAfterTheCurrentFetchedEntry) {
    CallbackPeer peer(media, { mainOf(list({ pause(5), rec("x") })) });
    // drainQueue is on, so without the stop another fetch would follow this one. The single /next
    // at the end shows that a graceful stop ends the draining as well.
    Json::Value entry = dynamic("url", "url", peer.url("/next"), 1);
    writePlaylist("d", playlistOf("d", Json::Value(), list({ entry, rec("after") }), Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("d"));
    // The stop must come while the fetched pause is playing. Sent earlier, it could meet the entry
    // while it still waits for its answer.
    ASSERT_TRUE(stepUntil([] { return fetchedType() == "pause"; }));
    Player::INSTANCE.StopGracefully(0, 0);
    step(2);
    // The clock stands still, so the pause is not over and the player must still be busy after the
    // stop request.
    EXPECT_NE(0, Player::INSTANCE.GetStatus());
    clock.advanceSeconds(5);
    ASSERT_TRUE(stepUntil([] { return Player::INSTANCE.GetStatus() == 0; }));
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    // Neither x, the next fetched entry, nor after, the next one of the playlist, is started once
    // the pause is done.
    EXPECT_TRUE(played().empty());
    EXPECT_EQ((Words{ "/next" }), peer.commands());
}

TEST_F(DynamicEntry, URLSourcePlaysWhatItAnswersAndOneThatNeverAnswersIsGivenUp) {
    CallbackPeer peer(media, { mainOf(list({ rec("fetched") })) });
    EXPECT_EQ((Words{ "fetched", "after" }), playWithAfter(dynamic("url", "url", peer.url("/list"))));

    // Gives no answer, so the entry ends only when its request times out. That happens in real
    // time and must fit into the 30 seconds stepUntil allows.
    zuvtest::SilentListener silent;
    LogCapture log(media);
    EXPECT_EQ((Words{ "after" }), playWithAfter(dynamic("url", "url", silent.url("/list"))));
    EXPECT_NE(std::string::npos, log.text().find("curl_easy_perform() failed: Timeout was reached"));
}

// A source that takes its time holds neither the player nor a stop: the
// request runs beside the playlist, whose state (and lock) stays free, and
// a stop ends the request at once instead of waiting for its time-out.
TEST_F(DynamicEntry, SlowSourceLeavesThePlayerFreeAndAStopCancelsItsRequest) {
    const std::string answer = media.file("answer.json");
    const std::string release = media.file("release");
    // The peer holds its answer until this file exists, so the test decides when the request
    // completes.
    const std::string record = media.file("held.log");
    zuvtest::writeFile(answer, SaveJsonToString(mainOf(list({ rec("fetched") }))));
    zuvtest::HttpPeer peer("tests/fixtures/playlists/held_answer_peer.py", { answer, release, record });
    // Waits for a complete line in the peer's record; the added line break keeps /first from
    // matching a longer path.
    auto seen = [&](const std::string& line) {
        return zuvtest::waitFor([&] { return zuvtest::readFile(record).find(line + "\n") != std::string::npos; }, 20s);
    };
    LogCapture log(media);

    // Answered once released: the entry waits, playing, with the player free.
    clearPlayed();
    writePlaylist("d", playlistOf("d", Json::Value(), list({ dynamic("url", "url", peer.url("/first")), rec("after") }),
                                  Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("d"));
    // Only once the peer has the connection is the request known to be pending, so the checks
    // below look at a waiting entry.
    ASSERT_TRUE(seen("connected /first"));
    step(3);
    Json::Value entry = Player::INSTANCE.GetInfo()["currentEntry"];
    EXPECT_EQ("dynamic", entry["type"].asString());
    EXPECT_EQ(0, entry["isFinished"].asInt()) << "the entry waits for its answer";
    EXPECT_TRUE(played().empty());
    EXPECT_EQ(std::string::npos, log.text().find("curl_easy_perform() failed")) << log.text();
    // Creating the empty file is the signal; its content does not matter.
    zuvtest::writeFile(release, "");
    ASSERT_TRUE(stepUntil([] { return Player::INSTANCE.GetStatus() == 0; }));
    EXPECT_EQ((Words{ "fetched", "after" }), played());
    EXPECT_TRUE(seen("answered /first"));

    // Stopped while the source holds its answer: the request is dropped
    // then, not given up after its time-out.
    std::remove(release.c_str());
    // The release file has to be gone before this request is made, or the peer would not hold the
    // second answer back.
    writePlaylist("d", playlistOf("d", Json::Value(),
                                  list({ dynamic("url", "url", peer.url("/second")), rec("after") }), Json::Value()));
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("d"));
    ASSERT_TRUE(seen("connected /second"));
    // Sent only after the connection is seen, so there is a running request to cancel.
    Player::INSTANCE.StopNow(0);
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    // The peer sees the connection close. Together with the missing time-out message in the log,
    // which covers both requests, this tells a cancelled request from one that ran out of time.
    EXPECT_TRUE(seen("closed /second")) << zuvtest::readFile(record);
    EXPECT_EQ(std::string::npos, log.text().find("curl_easy_perform() failed")) << "cancelled, not timed out";
}

} // namespace
