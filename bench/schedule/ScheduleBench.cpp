// What the scheduler costs the main loop: sun times, expanding entries, a
// whole reload of a schedule (and one naming large playlists, whose files
// it reads for mistakes), and the once-a-second check; and what the
// schedule document of the HTTP API costs, and the main loop while it is
// built.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <json/value.h>

#include "PlaylistClock.h"
#include "ScheduleEntry.h"
#include "Scheduler.h"
#include "SunRise.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

std::atomic<time_t> wallNow{ 0 };
int64_t wall() {
    return (int64_t)wallNow.load() * 1000;
}

// Local noon of 2024-06-19 in the bench's time zone.
time_t noon() {
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 5;
    tm.tm_mday = 19;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

void setUp() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    ZUVLogger::INSTANCE.SetLevel("Schedule", LOG_WARN);
    SetSetting("Latitude", "51.5");
    SetSetting("Longitude", "0");
    SetSetting("ScheduleDistance", 7);
    wallNow = noon();
    PlaylistClock::SetSources(nullptr, wall);
}

ScheduleEntry entryFrom(const std::string& start, const std::string& end) {
    Json::Value j;
    j["enabled"] = 1;
    j["playlist"] = "show";
    j["day"] = 7;
    j["startTime"] = start;
    j["endTime"] = end;
    ScheduleEntry e;
    e.LoadFromJson(j);
    return e;
}

// A media directory with a schedule of the given number of entries, every
// fourth relative to sunset.
std::string writeSchedule(int entries) {
    std::string dir = std::filesystem::temp_directory_path().string() + "/zuv-schedule-bench";
    std::filesystem::create_directories(dir + "/config");
    std::filesystem::create_directories(dir + "/playlists");
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < entries; i++) {
        std::string name = "p" + std::to_string(i);
        PutFileContents(dir + "/playlists/" + name + ".json", "{\"name\": \"" + name + "\"}");
        Json::Value e;
        e["enabled"] = 1;
        e["playlist"] = name;
        e["day"] = i % 16;
        char start[16];
        snprintf(start, sizeof(start), "%02d:%02d:00", 17 + i % 6, (i * 7) % 60);
        e["startTime"] = i % 4 == 0 ? std::string("SunSet") : std::string(start);
        e["endTime"] = "23:30:00";
        e["repeat"] = 1;
        list.append(e);
    }
    SaveJsonToFile(list, dir + "/config/schedule.json");
    setZUVMediaDir(dir);
    return dir;
}

// A media directory whose schedule repeats every minute all day in twelve
// entries: the scheduler's cap on the total of starts is reached.
std::string writeMinuteRepeats() {
    std::string dir = std::filesystem::temp_directory_path().string() + "/zuv-schedule-bench";
    std::filesystem::create_directories(dir + "/config");
    std::filesystem::create_directories(dir + "/playlists");
    PutFileContents(dir + "/playlists/show.json", "{\"name\": \"show\"}");
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < 12; i++) {
        Json::Value e;
        e["enabled"] = 1;
        e["playlist"] = "show";
        e["day"] = 7;
        e["startTime"] = "00:00:00";
        e["endTime"] = "24:00:00";
        e["repeat"] = 100;
        list.append(e);
    }
    SaveJsonToFile(list, dir + "/config/schedule.json");
    setZUVMediaDir(dir);
    return dir;
}

// A media directory whose schedule names 20 playlists of 500 entries each
// (sequences that are there, pauses, commands), by playlist entries or by
// command entries that start them: a reload reads each playlist's files
// for the mistakes in them.
std::string writeLargePlaylists(bool commands) {
    std::string dir = std::filesystem::temp_directory_path().string() + "/zuv-schedule-bench";
    std::filesystem::create_directories(dir + "/config");
    std::filesystem::create_directories(dir + "/playlists");
    std::filesystem::create_directories(dir + "/sequences");
    PutFileContents(dir + "/sequences/s.vseq", "x");
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < 20; i++) {
        const std::string name = "p" + std::to_string(i);
        Json::Value playlist;
        playlist["name"] = name;
        for (int n = 0; n < 500; n++) {
            Json::Value entry;
            entry["type"] = n % 3 == 0 ? "sequence" : n % 3 == 1 ? "pause" : "command";
            entry["sequenceName"] = "s.vseq";
            entry["duration"] = 1;
            entry["command"] = "Volume Set";
            entry["args"].append("50");
            playlist["mainPlaylist"].append(entry);
        }
        SaveJsonToFile(playlist, dir + "/playlists/" + name + ".json");
        Json::Value e;
        e["enabled"] = 1;
        e["playlist"] = commands ? "" : name;
        e["day"] = 7;
        e["startTime"] = "18:00:00";
        e["endTime"] = commands ? "18:00:00" : "23:00:00";
        if (commands) {
            e["command"] = "Start Playlist";
            e["args"].append(name);
            e["args"].append("true");
        }
        list.append(e);
    }
    SaveJsonToFile(list, dir + "/config/schedule.json");
    setZUVMediaDir(dir);
    return dir;
}

} // namespace

static void BM_SunRiseCalculate(benchmark::State& state) {
    setUp();
    SunRise sun;
    for (auto _ : state) {
        sun.calculate(51.5, 0.0, noon(), TWILIGHT_NONE);
        benchmark::DoNotOptimize(sun.setTime);
    }
}
BENCHMARK(BM_SunRiseCalculate);

// One entry over the two weeks of the default distance.
static void BM_ExpandEntry(benchmark::State& state) {
    setUp();
    ScheduleEntry e = state.range(0) ? entryFrom("SunSet", "Dusk") : entryFrom("18:00:00", "22:00:00");
    int delta = 0;
    for (auto _ : state) {
        e.startEndTimes.clear();
        for (int offset = 0; offset < 14; offset++) {
            e.pushStartEndTimes(offset, delta, 0);
        }
        benchmark::DoNotOptimize(e.startEndTimes.data());
    }
    state.SetLabel(state.range(0) ? "sun times" : "clock times");
}
BENCHMARK(BM_ExpandEntry)->Arg(0)->Arg(1);

// A reload as the main loop does it at midnight or on request.
static void BM_ReloadSchedule(benchmark::State& state) {
    setUp();
    std::string dir = writeSchedule((int)state.range(0));
    {
        Scheduler s;
        for (auto _ : state) {
            s.ReloadScheduleFile();
            wallNow++;
            s.ScheduleProc();
        }
        state.counters["items"] = (double)s.GetSchedule()["items"].size();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReloadSchedule)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// A reload of a schedule naming large playlists, by playlist entries (0) or
// by "Start Playlist" command entries (1).
static void BM_ReloadScheduleOfLargePlaylists(benchmark::State& state) {
    setUp();
    std::string dir = writeLargePlaylists(state.range(0) != 0);
    {
        Scheduler s;
        for (auto _ : state) {
            s.ReloadScheduleFile();
            wallNow++;
            s.ScheduleProc();
        }
    }
    std::filesystem::remove_all(dir);
    state.SetLabel(state.range(0) ? "command entries" : "playlist entries");
}
BENCHMARK(BM_ReloadScheduleOfLargePlaylists)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The once-a-second pass with nothing due.
static void BM_SchedulePassNothingDue(benchmark::State& state) {
    setUp();
    std::string dir = writeSchedule(50);
    {
        Scheduler s;
        wallNow = noon() - 9 * 3600;
        s.ScheduleProc();
        for (auto _ : state) {
            wallNow++;
            s.ScheduleProc();
        }
    }
    std::filesystem::remove_all(dir);
}
// 20000 passes are five and a half hours of the clock, all before the first start.
BENCHMARK(BM_SchedulePassNothingDue)->Iterations(20000);

// The schedule document that GET /zuvd/schedule sends, for the largest
// schedule the scheduler keeps.
static void BM_ScheduleDocument(benchmark::State& state) {
    setUp();
    SetSetting("DateFormat", "%Y-%m-%d");
    SetSetting("TimeFormat", "%H:%M:%S");
    std::string dir = writeMinuteRepeats();
    {
        Scheduler s;
        size_t items = 0;
        for (auto _ : state) {
            items = s.GetSchedule()["items"].size();
        }
        state.counters["items"] = (double)items;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ScheduleDocument)->Unit(benchmark::kMillisecond);

// The main loop asks the scheduler when it is next due on every pass; here
// it asks over and over while another thread builds a schedule document.
// "longest" is the longest of those questions, in milliseconds.
static void BM_MainLoopAsksWhileScheduleDocumentIsBuilt(benchmark::State& state) {
    setUp();
    std::string dir = writeMinuteRepeats();
    {
        Scheduler s;
        double longest = 0;
        for (auto _ : state) {
            std::atomic<bool> built{ false };
            std::thread api([&] {
                benchmark::DoNotOptimize(s.GetSchedule());
                built = true;
            });
            while (!built) {
                const auto start = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(s.UntilDueMS());
                const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
                longest = std::max(longest, took.count());
            }
            api.join();
        }
        state.counters["longest"] = longest;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MainLoopAsksWhileScheduleDocumentIsBuilt)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
