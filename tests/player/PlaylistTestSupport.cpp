/*
 * Gives player tests a clock moved only by hand, a prepared media directory and builders for
 * playlist JSON. One millisecond counter feeds both the monotonic and the wall reading, so they
 * advance together, while a separate base shifts wall time alone. Tests write playlists to disk,
 * start the player and step it through Process, then read what ran from the recording command. The
 * counter and the base are shared by the whole process.
 */
#include "player/PlaylistTestSupport.h"

#include <sys/stat.h>

#include "Commands.h"
#include "Player.h"
#include "Playlist.h"
#include "PlaylistClock.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace zuvtest {

namespace {

std::atomic<int64_t> fakeMS{ 1000000 };
// Wall time at monotonic 1000000 ms.
std::atomic<time_t> wallBase{ 1700000000 };

int64_t fakeMonotonic() {
    return fakeMS.load();
}

// At counter 1002500 the starting base gives 1700000000 * 1000 + 2500 = 1700000002500 ms, which
// fakeWall cuts to 1700000002 s.
int64_t fakeWallMS() {
    return (int64_t)wallBase.load() * 1000 + (fakeMS.load() - 1000000);
}

time_t fakeWall() {
    return (time_t)(fakeWallMS() / 1000);
}

} // namespace

FakePlaylistClock::FakePlaylistClock() {
    PlaylistClock::SetSources(fakeMonotonic, fakeWallMS);
}

// The counter is not reset: the next clock's monotonic time goes on from here, and its wall time
// starts at the base plus all that was advanced before.
FakePlaylistClock::~FakePlaylistClock() {
    PlaylistClock::SetSources(nullptr, nullptr);
    wallBase = 1700000000;
}

void FakePlaylistClock::advanceMS(int64_t ms) {
    fakeMS.fetch_add(ms);
}

// Takes off the whole seconds already counted, since fakeWallMS adds them again. At counter
// 1002500, setWall(1800000000) stores 1799999998 and the wall reads 1800000000500 ms: the fraction
// stays.
void FakePlaylistClock::setWall(time_t seconds) {
    wallBase = seconds - (fakeMS.load() - 1000000) / 1000;
}

time_t FakePlaylistClock::seconds() const {
    return fakeWall();
}

int64_t FakePlaylistClock::wallMS() const {
    return fakeWallMS();
}

void FakePlaylistClock::setLocalTime(int hour, int minute, int second) {
    time_t now = fakeWall();
    struct tm local = {};
    localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Has mktime work out daylight saving for the new time, as the flag from localtime_r belongs
    // to the old one. The date stays, so an earlier time of day moves the wall clock back.
    local.tm_isdst = -1;
    wallBase += mktime(&local) - now;
}

void PlaylistTest::SetUp() {
    setZUVMediaDir(media.path());
    mkdir(media.file("playlists").c_str(), 0755);
    mkdir(media.file("config").c_str(), 0755);
    CommandManager::INSTANCE.Cleanup();
    CommandManager::INSTANCE.Init();
    recorder = new RecordingCommand("Record");
    // The manager takes ownership here; recorder is only borrowed and must not be used after the
    // Cleanup in TearDown.
    CommandManager::INSTANCE.addCommand(std::unique_ptr<Command>(recorder));
    Player::INSTANCE.Init();
}

void PlaylistTest::TearDown() {
    Player::INSTANCE.StopNow(0);
    Player::INSTANCE.Process();
    CommandManager::INSTANCE.Cleanup();
}

std::string PlaylistTest::playlistPath(const std::string& name) const {
    return media.file("playlists/" + name + ".json");
}

void PlaylistTest::writePlaylist(const std::string& name, const Json::Value& playlist) {
    writeFile(playlistPath(name), SaveJsonToString(playlist));
}

Json::Value PlaylistTest::rec(const std::string& word) {
    Json::Value e;
    e["type"] = "command";
    e["command"] = "Record";
    e["args"].append(word);
    return e;
}

Json::Value PlaylistTest::pause(double seconds) {
    Json::Value e;
    e["type"] = "pause";
    e["duration"] = seconds;
    return e;
}

Json::Value PlaylistTest::list(std::initializer_list<Json::Value> entries) {
    Json::Value a(Json::arrayValue);
    for (const auto& e : entries) {
        a.append(e);
    }
    return a;
}

Json::Value PlaylistTest::playlistOf(const std::string& name, const Json::Value& leadIn, const Json::Value& main,
                                     const Json::Value& leadOut, int repeat, int loopCount) {
    Json::Value p;
    p["name"] = name;
    p["repeat"] = repeat;
    p["loopCount"] = loopCount;
    // A null section leaves its key out of the file, while an empty list() is an array, not null,
    // and is written.
    if (!leadIn.isNull()) {
        p["leadIn"] = leadIn;
    }
    if (!main.isNull()) {
        p["mainPlaylist"] = main;
    }
    if (!leadOut.isNull()) {
        p["leadOut"] = leadOut;
    }
    return p;
}

int PlaylistTest::runUntilIdle(int maxSteps) {
    int steps = 0;
    // Stepping does not move the fake clock, so a pause needs the time advanced first. A result
    // below maxSteps proves the player became idle; maxSteps itself does not.
    while (steps < maxSteps && Player::INSTANCE.GetStatus() != 0) {
        Player::INSTANCE.Process();
        steps++;
    }
    return steps;
}

void PlaylistTest::step(int count) {
    for (int i = 0; i < count; i++) {
        Player::INSTANCE.Process();
    }
}

std::vector<std::string> PlaylistTest::played() {
    std::lock_guard lock(recorder->m);
    return recorder->runs;
}

void PlaylistTest::clearPlayed() {
    std::lock_guard lock(recorder->m);
    recorder->runs.clear();
}

LogCapture::LogCapture(const TempDir& dir) : m_path(dir.file("capture.log")) {
    SetLogFile(m_path, false);
    ZUVLogger::INSTANCE.SetLevel("Playlist", LOG_DEBUG);
    ZUVLogger::INSTANCE.SetLevel("Schedule", LOG_DEBUG);
}

LogCapture::~LogCapture() {
    // Sets the levels to LOG_INFO whatever they were before the capture.
    ZUVLogger::INSTANCE.SetLevel("Playlist", LOG_INFO);
    ZUVLogger::INSTANCE.SetLevel("Schedule", LOG_INFO);
    SetLogFile("stderr", false);
}

std::string LogCapture::text() const {
    return readFile(m_path);
}

} // namespace zuvtest
