#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include <json/value.h>

#include "services/commands/CommandTestSupport.h"
#include "support/TestSupport.h"

namespace zuvtest {

// Time for the player and the entries, stepped by hand.
class FakePlaylistClock {
public:
    FakePlaylistClock();
    ~FakePlaylistClock();
    void advanceMS(int64_t ms);
    void advanceSeconds(int seconds) { advanceMS((int64_t)seconds * 1000); }
    // Sets the wall clock; the monotonic clock goes on from where it is.
    void setWall(time_t seconds);
    time_t seconds() const;
    // The wall clock in milliseconds.
    int64_t wallMS() const;
    // Moves the wall clock (not the monotonic one) to this local time of day.
    void setLocalTime(int hour, int minute, int second);
};

// A media directory with a playlists directory, the built-in commands plus
// "Record" (which records its arguments), and the player initialised.
// Playlists are made of command entries that run "Record" with one word,
// so the recorded words show which entries played and in what order.
class PlaylistTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void writePlaylist(const std::string& name, const Json::Value& playlist);
    std::string playlistPath(const std::string& name) const;
    // One command entry recording the word.
    static Json::Value rec(const std::string& word);
    static Json::Value pause(double seconds);
    static Json::Value list(std::initializer_list<Json::Value> entries);
    // {"name": name, "mainPlaylist": main, ...}
    static Json::Value playlistOf(const std::string& name, const Json::Value& leadIn, const Json::Value& main,
                                  const Json::Value& leadOut, int repeat = 0, int loopCount = 0);

    // Player steps until it is idle (at most maxSteps); returns the steps run.
    int runUntilIdle(int maxSteps = 200);
    void step(int count = 1);
    std::vector<std::string> played();
    void clearPlayed();

    TempDir media;
    RecordingCommand* recorder = nullptr;
    FakePlaylistClock clock;
};

// Captures the log of the Playlist facility at debug level.
class LogCapture {
public:
    explicit LogCapture(const TempDir& dir);
    ~LogCapture();
    std::string text() const;

private:
    std::string m_path;
};

} // namespace zuvtest
