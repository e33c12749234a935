// The scheduler driving the real player: windows, priorities, commands,
// countdown presets, reloads, its commands and documents, bad schedule
// files, and the scheduler, player and playlist used from several threads.
// The wall clock is the playlist clock, set by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <json/json.h>

#include "Player.h"
#include "Scheduler.h"
#include "Warnings.h"
#include "common.h"
#include "player/PlaylistTestSupport.h"
#include "schedule/ScheduleTestSupport.h"
#include "settings.h"
#include "support/TestSupport.h"

using zuvtest::localText;
using zuvtest::localTime;
using zuvtest::ScopedTimeZone;
using zuvtest::warningsAbout;

namespace {

bool hasWarning(const std::string& text) {
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

bool hasWarningContaining(const std::string& part) {
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

Json::Value schedulerJson(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
    return v;
}

// A command that blocks its caller until released.
class BlockingCommand : public Command {
public:
    BlockingCommand() : Command("Block") {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        started.set_value();
        release.get_future().wait();
        return std::make_unique<Result>("released");
    }
    std::promise<void> started;
    std::promise<void> release;
};

// The real player, except that it will not stop while told to refuse (as a
// player busy with another request may not).
class StubbornPlayer : public SchedulerPlayerActions {
public:
    int GetStatus() override { return Player::INSTANCE.GetStatus(); }
    int StopNow(int force) override { return refuse ? 0 : Player::INSTANCE.StopNow(force); }
    int StopGracefully(int force, int afterLoop) override {
        return refuse ? 0 : Player::INSTANCE.StopGracefully(force, afterLoop);
    }
    int StartScheduledPlaylist(const std::string& name, int position, int repeat, int entry, int priority, time_t start,
                               time_t stop, int stopMethod) override {
        return Player::INSTANCE.StartScheduledPlaylist(name, position, repeat, entry, priority, start, stop,
                                                       stopMethod);
    }
    bool refuse = true;
};

class SchedulerTest : public zuvtest::PlaylistTest {
protected:
    void SetUp() override {
        if (!zone) {
            zone.emplace("Europe/Berlin");
        }
        PlaylistTest::SetUp();
        SetSetting("ScheduleDistance", 7);
        SetSetting("DisableScheduler", 0);
        SetSetting("Latitude", "51.5");
        SetSetting("Longitude", "0");
        SetSetting("DateFormat", "%Y-%m-%d");
        SetSetting("TimeFormat", "%H:%M:%S");
        SetSetting("restarted", 0);
        for (const char* name : { "show", "manual", "low", "high", "b", "c" }) {
            writePlaylist(name, playlistOf(name, Json::Value(), list({ pause(30) }), Json::Value(), 1));
        }
        // Wednesday.
        clock.setWall(localTime(2024, 6, 19, 17, 59, 50));
    }
    void TearDown() override {
        PlaylistTest::TearDown();
        sched.reset();
        scheduler = nullptr;
        for (const auto& w : WarningHolder::GetWarnings()) {
            WarningHolder::RemoveWarning(w);
        }
    }

    void writeSchedule(const Json::Value& entries) {
        zuvtest::writeFile(media.file("config/schedule.json"), SaveJsonToString(entries));
    }
    void writeSchedule(std::initializer_list<Json::Value> entries) { writeSchedule(list(entries)); }
    // A countdown preset for each number of seconds, recording
    // "<playlist>:<seconds>", loaded; what each records for "show" in turn.
    std::vector<std::string> writeCountdownPresets(std::initializer_list<int> seconds) {
        Json::Value presets;
        std::vector<std::string> records;
        for (int d : seconds) {
            char name[64];
            snprintf(name, sizeof(name), "PLAYLIST_START_TMINUS_%03d", d);
            Json::Value p;
            p["name"] = name;
            p["command"] = "Record";
            p["args"].append("%PLAYLIST_NAME%:" + std::to_string(d));
            presets["commands"].append(p);
            records.push_back("show:" + std::to_string(d));
        }
        zuvtest::writeFile(media.file("config/commandPresets.json"), SaveJsonToString(presets));
        CommandManager::INSTANCE.LoadPresets();
        return records;
    }
    void startScheduler() {
        sched = std::make_unique<Scheduler>();
        scheduler = sched.get();
    }
    static Json::Value entry(const std::string& playlist, const std::string& start, const std::string& end, int day = 7,
                             int stopType = 1, int repeat = 1) {
        Json::Value e;
        e["enabled"] = 1;
        e["playlist"] = playlist;
        e["day"] = day;
        e["startTime"] = start;
        e["endTime"] = end;
        e["stopType"] = stopType;
        e["repeat"] = repeat;
        return e;
    }
    static Json::Value commandEntry(const std::string& command, const Json::Value& args, const std::string& at) {
        Json::Value e = entry("", at, at);
        e["command"] = command;
        e["args"] = args;
        return e;
    }

    // One pass of the daemon's main loop in player mode.
    void pass() {
        if (Player::INSTANCE.IsPlaying()) {
            Player::INSTANCE.Process();
        }
        int status = Player::INSTANCE.GetStatus();
        if (status == 0 && (lastStatus == 1 || lastStatus == 2 || lastStatus == 3 || lastStatus == 5)) {
            Player::INSTANCE.Cleanup();
            int skip = Player::INSTANCE.WasForceStopped() ? Player::INSTANCE.GetScheduleEntry() : -1;
            sched->CheckIfShouldBePlayingNow(0, skip);
            lastStatus = 0;
        } else {
            lastStatus = status;
        }
        sched->ScheduleProc();
    }
    // A pass at every second up to and including the local time.
    void runTo(time_t until) {
        while (clock.seconds() < until) {
            clock.advanceSeconds(1);
            pass();
        }
    }
    // A pass of a main loop at rest: it sleeps until the scheduler is next
    // due (both clocks move on). False when that second had come already.
    bool sleepUntilDueAndPass() {
        const time_t due = sched->NextDueTime();
        if (due <= clock.seconds()) {
            ADD_FAILURE() << "due at " << localText(due) << ", at " << localText(clock.seconds());
            return false;
        }
        clock.advanceSeconds((int)(due - clock.seconds()));
        pass();
        return true;
    }
    // Jumps (as when the test skips hours) to a few seconds before until,
    // then runs second by second.
    void jumpTo(time_t until) {
        clock.setWall(until - 3);
        pass();
        runTo(until);
    }

    std::string playing() {
        return Player::INSTANCE.GetStatus() == 0 ? std::string() : Player::INSTANCE.GetRequestedName();
    }

    std::optional<ScopedTimeZone> zone;
    std::unique_ptr<Scheduler> sched;
    int lastStatus = 0;
};

class SchedulerZones : public SchedulerTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        zone.emplace(GetParam());
        SchedulerTest::SetUp();
    }
};

TEST_P(SchedulerZones, PlaylistStartsAndStopsWithItsWindow) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    startScheduler();
    runTo(localTime(2024, 6, 19, 17, 59, 59));
    EXPECT_EQ(playing(), "");
    EXPECT_EQ(sched->GetNextPlaylistName(), "show");

    runTo(localTime(2024, 6, 19, 18, 0, 0));
    ASSERT_EQ(playing(), "show");
    EXPECT_TRUE(Player::INSTANCE.WasScheduled());
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStartTime()), "2024-06-19 18:00:00");
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStopTime()), "2024-06-19 22:00:00");
    EXPECT_EQ(Player::INSTANCE.GetStopMethod(), 1);
    EXPECT_EQ(sched->GetInfo()["status"], "playing");

    jumpTo(localTime(2024, 6, 19, 21, 59, 59));
    EXPECT_EQ(playing(), "show");
    runTo(localTime(2024, 6, 19, 22, 0, 1));
    EXPECT_EQ(playing(), "") << "stopped at the end of its window and not started again";
    // Tomorrow's window is next.
    EXPECT_EQ(sched->GetNextPlaylistStartStr(), "2024-06-20 @ 18:00:00 - (Everyday)");
}

TEST_P(SchedulerZones, AWindowRunningPastMidnightBelongsToTheDayItStarted) {
    // Weekdays 22:00 to 02:00: Friday's window runs into Saturday; nothing
    // runs into Sunday.
    writeSchedule({ entry("show", "22:00:00", "02:00:00", 8) });
    clock.setWall(localTime(2024, 6, 22, 1, 0));
    startScheduler();
    int repeat = -1;
    EXPECT_EQ(sched->GetPlaylistThatShouldBePlaying(repeat), "show");
    EXPECT_EQ(repeat, 1);
    sched->CheckIfShouldBePlayingNow(0, -1);
    EXPECT_EQ(playing(), "show");
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStopTime()), "2024-06-22 02:00:00");
    Player::INSTANCE.StopNow(0);

    clock.setWall(localTime(2024, 6, 23, 1, 0));
    sched->ReloadScheduleFile();
    sched->ScheduleProc();
    EXPECT_EQ(sched->GetPlaylistThatShouldBePlaying(repeat), "");
    EXPECT_EQ(playing(), "");
}

INSTANTIATE_TEST_SUITE_P(TimeZones, SchedulerZones,
                         ::testing::Values("UTC", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"),
                         zuvtest::ZoneTestName());

TEST_F(SchedulerTest, DaemonStartingInsideAWindowStartsThePlaylistAtOnce) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    clock.setWall(localTime(2024, 6, 19, 19, 30));
    startScheduler();
    EXPECT_EQ(playing(), "");
    sched->CheckIfShouldBePlayingNow(0, -1);
    ASSERT_EQ(playing(), "show");
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStopTime()), "2024-06-19 22:00:00");
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStartTime()), "2024-06-19 18:00:00");
}

TEST_F(SchedulerTest, RestartedDaemonResumesItsPlaylistWhereItWas) {
    writePlaylist("show", playlistOf("show", Json::Value(), list({ pause(30), pause(30), pause(30), pause(30) }),
                                     Json::Value(), 1));
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    clock.setWall(localTime(2024, 6, 19, 19, 30));
    SetSetting("restarted", 1);
    SetSetting("resumePlaylist", "show");
    SetSetting("resumePosition", 2);
    startScheduler();
    sched->CheckIfShouldBePlayingNow(0, -1);
    ASSERT_EQ(playing(), "show");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 3) << "positions are shown 1-based";
    EXPECT_EQ(getSetting("resumePlaylist"), "");
    EXPECT_EQ(getSettingInt("resumePosition"), 0);
}

TEST_F(SchedulerTest, ResumePointIsKeptUntilTheScheduledPlaylistHasStarted) {
    writePlaylist("show", playlistOf("show", Json::Value(), list({ pause(30), pause(30), pause(30), pause(30) }),
                                     Json::Value(), 1));
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    clock.setWall(localTime(2024, 6, 19, 19, 30));
    SetSetting("restarted", 1);
    SetSetting("resumePlaylist", "show");
    SetSetting("resumePosition", 2);
    Player::INSTANCE.StartPlaylist("manual", 1, -1, -1, 1);
    ASSERT_EQ(playing(), "manual");
    StubbornPlayer player;
    sched = std::make_unique<Scheduler>(player);
    scheduler = sched.get();

    sched->CheckIfShouldBePlayingNow(0, -1);
    ASSERT_EQ(playing(), "manual") << "the playing playlist refused to stop";
    EXPECT_EQ(getSetting("resumePlaylist"), "show");
    EXPECT_EQ(getSettingInt("resumePosition"), 2);

    player.refuse = false;
    sched->CheckIfShouldBePlayingNow(0, -1);
    ASSERT_EQ(playing(), "show");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 3) << "resumed where it was (positions are shown 1-based)";
    EXPECT_EQ(getSetting("resumePlaylist"), "");
    EXPECT_EQ(getSettingInt("resumePosition"), 0);
    scheduler = nullptr;
    sched.reset(); // before the player it was given goes
}

TEST_F(SchedulerTest, MinuteRepeatsAreCappedPerEntryAndInTotalWithAWarning) {
    // All day, every minute: 1,440 starts a day over two weeks without a cap.
    const Json::Value everyMinute = entry("show", "00:00:00", "24:00:00", 7, 0, 100);
    writeSchedule({ everyMinute });
    startScheduler();
    Json::Value items = sched->GetSchedule()["items"];
    ASSERT_EQ(items.size(), 2000u);
    EXPECT_EQ(items[0]["startTimeStr"], "2024-06-19 @ 17:59:00") << "the nearest starts are kept";
    EXPECT_EQ(items[1]["startTimeStr"], "2024-06-19 @ 18:00:00");
    EXPECT_TRUE(hasWarning("Scheduled playlist 'show' starts more than 2000 times ahead; only the first 2000 are "
                           "scheduled until the next reload"));
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    EXPECT_EQ(playing(), "show");

    Json::Value many(Json::arrayValue);
    for (int i = 0; i < 12; i++) {
        many.append(everyMinute);
    }
    writeSchedule(many);
    sched->ReloadScheduleFile();
    clock.advanceSeconds(1);
    pass();
    // The document lists what has not run yet (and what plays).
    const Json::ArrayIndex listed = sched->GetSchedule()["items"].size();
    EXPECT_LE(listed, 20001u);
    EXPECT_GT(listed, 19900u);
    EXPECT_TRUE(hasWarning("The schedule holds more than 20000 starts; Scheduled playlist 'show' and the entries "
                           "after it are not scheduled in full"));
}

TEST_F(SchedulerTest, CommandRunsOnceInItsSecondAndNotWhenTheSecondWasMissed) {
    writeSchedule({ commandEntry("Record", schedulerJson(R"(["seven", 7])"), "07:00:00") });
    clock.setWall(localTime(2024, 6, 19, 6, 59, 57));
    startScheduler();
    runTo(localTime(2024, 6, 19, 7, 0, 3));
    sched->WaitForCommands();
    EXPECT_EQ(played(), (std::vector<std::string>{ "seven,7" }));
    sched->ReloadScheduleFile();
    runTo(localTime(2024, 6, 19, 7, 0, 6));
    sched->WaitForCommands();
    EXPECT_EQ(played().size(), 1u);

    // Tomorrow the loop is busy through that second, and comes back three
    // seconds later: the command runs then, once.
    clock.setWall(localTime(2024, 6, 20, 6, 59, 58));
    pass();
    runTo(localTime(2024, 6, 20, 6, 59, 59));
    clock.setWall(localTime(2024, 6, 20, 7, 0, 2));
    pass();
    runTo(localTime(2024, 6, 20, 7, 0, 5));
    sched->WaitForCommands();
    EXPECT_EQ(played(), (std::vector<std::string>{ "seven,7", "seven,7" }));

    // The day after it is busy for longer than the scheduler makes up for.
    clock.setWall(localTime(2024, 6, 21, 6, 59, 58));
    pass();
    runTo(localTime(2024, 6, 21, 6, 59, 59));
    clock.advanceSeconds(Scheduler::CATCH_UP_SECONDS + 2);
    pass();
    runTo(localTime(2024, 6, 21, 7, 0, 10));
    sched->WaitForCommands();
    EXPECT_EQ(played().size(), 2u);
}

// A command entry runs the command it names, "Start Playlist" as well: in
// its second, once, as any command starts a playlist (the schedule has no
// window for it). It is not a scheduled playlist: the next of those is the
// playlist entry's.
TEST_F(SchedulerTest, ScheduledStartPlaylistCommandStartsItsPlaylistOnceInItsSecond) {
    writeSchedule({ commandEntry("Start Playlist", schedulerJson(R"(["show", "true"])"), "18:00:00"),
                    entry("b", "20:00:00", "21:00:00") });
    startScheduler();
    pass();
    EXPECT_EQ(sched->GetNextPlaylistName(), "b");
    runTo(localTime(2024, 6, 19, 17, 59, 59));
    sched->WaitForCommands();
    ASSERT_EQ(playing(), "");
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    sched->WaitForCommands();
    ASSERT_EQ(playing(), "show");
    EXPECT_FALSE(Player::INSTANCE.WasScheduled());

    // Stopped, it is not started again by later passes or a reload.
    Player::INSTANCE.StopNow(1);
    runTo(localTime(2024, 6, 19, 18, 0, 2));
    sched->ReloadScheduleFile();
    runTo(localTime(2024, 6, 19, 18, 0, 5));
    sched->CheckIfShouldBePlayingNow(1, -1);
    sched->WaitForCommands();
    EXPECT_EQ(playing(), "");
    EXPECT_EQ(sched->GetNextPlaylistName(), "b");
}

// A scheduled "Start Playlist" whose playlist cannot start plays nothing at
// its second and says so, naming the schedule entry and why: a playlist that
// is not there or cannot be read could not be loaded (it is not called
// empty); one whose file holds no entries is empty. The show that plays
// meanwhile plays on.
TEST_F(SchedulerTest, AScheduledStartThatPlaysNothingNamesTheEntryAtItsTime) {
    zuvtest::writeFile(playlistPath("garbled"), R"({"name": "garbled", "mainPlaylist": [)");
    writePlaylist("empty", playlistOf("empty", Json::Value(), Json::Value(Json::arrayValue), Json::Value(), 0));
    const struct {
        const char* playlist;
        std::string failed;
        std::string nothingToPlay;
    } cases[] = {
        { "shwo", "Playlist shwo does not exist; nothing was changed",
          "Playlist shwo could not be loaded. Nothing to play." },
        { "garbled",
          "Playlist garbled could not be read: " + playlistPath("garbled") + " is not valid JSON; nothing was changed",
          "Playlist garbled could not be loaded. Nothing to play." },
        { "empty", "Playlist empty has nothing to play; nothing was changed",
          "Playlist empty is empty. Nothing to play." },
    };
    ASSERT_EQ(1, Player::INSTANCE.StartPlaylist("manual", 1));
    Json::Value entries(Json::arrayValue);
    for (int i = 0; i < 3; i++) {
        Json::Value args(Json::arrayValue);
        args.append(cases[i].playlist);
        entries.append(commandEntry("Start Playlist", args, "18:00:0" + std::to_string(i)));
    }
    writeSchedule(entries);
    startScheduler();
    std::vector<std::string> nothingToPlay;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(cases[i].playlist);
        runTo(localTime(2024, 6, 19, 18, 0, i));
        sched->WaitForCommands();
        EXPECT_EQ(playing(), "manual");
        const std::string entry = "Schedule entry " + std::to_string(i + 1) + " (command 'Start Playlist')";
        EXPECT_EQ(warningsAbout(entry + " failed"),
                  std::vector<std::string>{ entry + " failed at 2024-06-19 18:00:0" + std::to_string(i) + ": " +
                                            cases[i].failed });
        nothingToPlay.push_back(cases[i].nothingToPlay);
        std::sort(nothingToPlay.begin(), nothingToPlay.end());
        EXPECT_EQ(warningsAbout("Nothing to play."), nothingToPlay);
    }
}

// How the main loop at rest may come to a due second: on time; a
// millisecond before it by another clock, so that the scheduler's second
// ticks over between its pass and the question of when it is next due; or
// seconds late, as on a busy board. Whichever, every countdown preset and
// the command fire once, in the right order, and the playlist starts.
struct WakeCase {
    const char* name;
    bool tickAfterPass; // the pass comes 1 ms before the due second
    int lateSeconds;
};

void PrintTo(const WakeCase& c, std::ostream* os) {
    *os << c.name;
}

class SchedulerWakes : public SchedulerTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(SchedulerWakes, EveryDueSecondIsHandledOnceHoweverTheLoopWakes) {
    const WakeCase& c = GetParam();
    const std::vector<std::string> countdown =
        writeCountdownPresets({ 60, 50, 40, 30, 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 });
    writeSchedule(
        { entry("show", "18:00:00", "22:00:00"), commandEntry("Record", schedulerJson(R"(["cue"])"), "18:00:03") });
    clock.setWall(localTime(2024, 6, 19, 17, 58, 30));
    startScheduler();
    pass();
    const time_t until = localTime(2024, 6, 19, 18, 0, 6);
    int wakes = 0;
    while (clock.seconds() < until && wakes < 300) {
        const time_t due = sched->NextDueTime();
        const int64_t wakeMS = (int64_t)due * 1000 + (c.tickAfterPass ? -1 : 1) + (int64_t)c.lateSeconds * 1000;
        if (wakeMS > clock.wallMS()) {
            clock.advanceMS(wakeMS - clock.wallMS());
        }
        // Two passes in one instant, as a loop that is woken for other
        // work makes.
        pass();
        pass();
        if (c.tickAfterPass) {
            clock.advanceMS(2);
        }
        wakes++;
    }
    ASSERT_GE(clock.seconds(), until);
    EXPECT_EQ(playing(), "show");
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStartTime()), "2024-06-19 18:00:00");
    CommandManager::INSTANCE.WaitForPresets();
    sched->WaitForCommands();
    std::vector<std::string> seen = played();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "cue"), 1);
    seen.erase(std::remove(seen.begin(), seen.end(), "cue"), seen.end());
    EXPECT_EQ(seen, countdown);
}

INSTANTIATE_TEST_SUITE_P(Wakes, SchedulerWakes,
                         ::testing::Values(WakeCase{ "OnTime", false, 0 }, WakeCase{ "TickAfterThePass", true, 0 },
                                           WakeCase{ "ThreeSecondsLate", false, 3 },
                                           WakeCase{ "LateAndTickAfterThePass", true, 4 }),
                         [](const auto& info) { return std::string(info.param.name); });

// Sunday's first pass comes late: the wall clock was stepped 2 s ahead at
// Saturday 23:59:59.5, or a pass was held up from 23:59:57.5 to 00:00:02.
// Below a distance of 7 days the week loaded on Saturday ends at midnight;
// whichever the distance, and whether the player's question or the
// once-a-second pass comes first, the seconds the pass comes late for are
// handled against what is due in them: Saturday's last commands and
// Sunday's first run once each, the countdown to Sunday's playlist counts
// every second, and the playlist starts at its time.
class SchedulerWeekTurns : public SchedulerTest, public ::testing::WithParamInterface<std::tuple<int, bool, bool>> {};

TEST_P(SchedulerWeekTurns, LatePassRunsWhatIsDueOnEitherSideOfTheWeeksReloadOnce) {
    const auto [distance, questionFirst, clockStepped] = GetParam();
    // At 00:00:00 the next start is the command of 00:00:01: the playlist's
    // countdown begins after it, at 4.
    std::vector<std::string> expected = writeCountdownPresets({ 5, 4, 3, 2, 1 });
    expected.erase(expected.begin());
    Json::Value schedule(Json::arrayValue);
    schedule.append(entry("show", "00:00:05", "01:00:00", 0));
    for (const auto& [day, at, word] :
         std::vector<std::tuple<int, const char*, const char*>>{ { 6, "23:59:58", "sat58" },
                                                                 { 6, "23:59:59", "sat59" },
                                                                 { 0, "00:00:00", "sun00" },
                                                                 { 0, "00:00:01", "sun01" } }) {
        Json::Value e = commandEntry("Record", Json::Value(Json::arrayValue), at);
        e["args"].append(word);
        e["day"] = day;
        schedule.append(e);
        expected.push_back(word);
    }
    writeSchedule(schedule);
    SetSetting("ScheduleDistance", distance);
    // Saturday 23:59:50.5.
    clock.setWall(localTime(2024, 6, 22, 23, 59, 50));
    clock.advanceMS((1500 - clock.wallMS() % 1000) % 1000);
    startScheduler();
    pass();
    if (clockStepped) {
        runTo(localTime(2024, 6, 22, 23, 59, 59));
        clock.setWall(clock.seconds() + 2);
        // The loop slept the half second to midnight by the monotonic clock.
        clock.advanceMS(500);
    } else {
        runTo(localTime(2024, 6, 22, 23, 59, 57));
        clock.advanceMS(4500);
    }
    ASSERT_EQ(localText(clock.seconds()), "2024-06-23 00:00:02");
    if (questionFirst) {
        sched->CheckIfShouldBePlayingNow(0, -1);
    }
    pass();
    runTo(localTime(2024, 6, 23, 0, 0, 6));

    ASSERT_EQ(playing(), "show");
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStartTime()), "2024-06-23 00:00:05");
    CommandManager::INSTANCE.WaitForPresets();
    sched->WaitForCommands();
    std::vector<std::string> seen = played();
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Distances, SchedulerWeekTurns,
                         ::testing::Combine(::testing::Range(0, 8), ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return "Distance" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "QuestionFirst" : "PassFirst") +
                                    (std::get<2>(info.param) ? "ClockStepped" : "HeldUp");
                         });

// A playlist early on Sunday, counted down from Saturday evening by a main
// loop that sleeps until the scheduler is next due. Below a distance of 7
// days the week loaded on Saturday ends at midnight, and the next week is
// loaded only then: whichever the distance, and whether the entry's day is
// Sunday, the weekend or the odd or even day Sunday is, every countdown
// preset runs once, in its second, and the playlist starts at its time.
class SchedulerCountdownsAtTheWeeksTurn : public SchedulerTest,
                                          public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(SchedulerCountdownsAtTheWeeksTurn, EveryCountdownPresetRunsInItsSecond) {
    const auto [distance, day] = GetParam();
    const time_t start = localTime(2024, 6, 23, 0, 0, 3);
    // -1: the one of odd and even days that Sunday is.
    const int dayCode = day >= 0 ? day : ScheduleDayNumber(start) % 2 == 1 ? SCHEDULE_ODD_DAYS : SCHEDULE_EVEN_DAYS;
    const std::vector<std::string> presets =
        writeCountdownPresets({ 900, 600, 300, 240, 180, 120, 60, 50, 40, 30, 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 });
    std::vector<std::string> expected;
    for (const std::string& p : presets) {
        expected.push_back(p + " at " + localText(start - std::stoi(p.substr(p.find(':') + 1))));
    }
    writeSchedule({ entry("show", "00:00:03", "01:00:00", dayCode) });
    SetSetting("ScheduleDistance", distance);
    // Saturday.
    clock.setWall(localTime(2024, 6, 22, 23, 40, 0));
    startScheduler();
    pass();
    std::vector<std::string> seen;
    size_t recorded = 0;
    int passes = 0;
    while (clock.seconds() < start && passes < 1000) {
        ASSERT_TRUE(sleepUntilDueAndPass());
        CommandManager::INSTANCE.WaitForPresets();
        const std::vector<std::string> now = played();
        for (size_t i = recorded; i < now.size(); i++) {
            seen.push_back(now[i] + " at " + localText(clock.seconds()));
        }
        recorded = now.size();
        passes++;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(playing(), "show");
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStartTime()), "2024-06-23 00:00:03");
}

INSTANTIATE_TEST_SUITE_P(Distances, SchedulerCountdownsAtTheWeeksTurn,
                         ::testing::Combine(::testing::Range(0, 8), ::testing::Values(0, 9, -1)), [](const auto& info) {
                             const int day = std::get<1>(info.param);
                             return "Distance" + std::to_string(std::get<0>(info.param)) +
                                    (day == 0   ? "Sunday"
                                     : day == 9 ? "Weekends"
                                                : "OddOrEvenDay");
                         });

// Held up for longer than the scheduler makes up for across Saturday's
// midnight: the commands of the seconds before the catch-up are logged as
// not run, Saturday's and Sunday's alike, once each, and the ones inside it
// run.
TEST_F(SchedulerTest, CommandsLostAcrossTheWeeksReloadAreLoggedOnce) {
    zuvtest::LogCapture log(media);
    Json::Value schedule(Json::arrayValue);
    for (const auto& [day, at, word] : std::vector<std::tuple<int, const char*, const char*>>{
             { 6, "23:59:58", "sat58" }, { 0, "00:00:00", "sun00" }, { 0, "00:00:03", "sun03" } }) {
        Json::Value e = commandEntry("Record", Json::Value(Json::arrayValue), at);
        e["args"].append(word);
        e["day"] = day;
        schedule.append(e);
    }
    writeSchedule(schedule);
    SetSetting("ScheduleDistance", 0);
    clock.setWall(localTime(2024, 6, 22, 23, 59, 54));
    startScheduler();
    pass();
    // 00:00:06: the seconds from 00:00:01 on are made up for.
    clock.advanceSeconds(Scheduler::CATCH_UP_SECONDS + 7);
    pass();
    sched->ReloadScheduleFile();
    runTo(localTime(2024, 6, 23, 0, 0, 8));
    sched->WaitForCommands();
    EXPECT_EQ(played(), (std::vector<std::string>{ "sun03" }));
    const std::string text = log.text();
    for (const char* when : { "2024-06-22 23:59:58", "2024-06-23 00:00:00" }) {
        const std::string line = std::string("Scheduled command 'Record' of ") + when + " was not run";
        const size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "twice: " << line;
    }
}

// A clock set forward (a board without a real-time clock getting the time)
// skips hours that never went by: their commands are not reported as lost
// by a late pass, whichever comes first in the pass.
TEST_F(SchedulerTest, AClockSetForwardReportsNoCommandOfTheTimeItSkippedAsNotRun) {
    zuvtest::LogCapture log(media);
    writeSchedule({ commandEntry("Record", schedulerJson(R"(["seven"])"), "07:00:00"),
                    commandEntry("Record", schedulerJson(R"(["eight"])"), "08:00:00") });
    clock.setWall(localTime(2024, 6, 19, 6, 59, 58));
    startScheduler();
    pass();
    clock.setWall(localTime(2024, 6, 19, 7, 30, 0));
    sched->CheckIfShouldBePlayingNow(0, -1);
    pass();
    clock.setWall(localTime(2024, 6, 19, 9, 0, 0));
    pass();
    runTo(localTime(2024, 6, 19, 9, 0, 2));
    sched->WaitForCommands();
    EXPECT_TRUE(played().empty());
    ASSERT_NE(log.text().find("Loading Schedule from"), std::string::npos) << "nothing was logged";
    EXPECT_EQ(log.text().find("was not run"), std::string::npos);
}

// A pass may see a second again that was handled already: the wall clock
// was stepped back a little, or the pass read the clock before another
// thread's check took the lock and handled a later second. No countdown
// preset fires twice, and the playlist still starts at its time.
TEST_F(SchedulerTest, ASecondSeenAgainFiresNoCountdownTwice) {
    const std::vector<std::string> countdown = writeCountdownPresets({ 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 });
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    clock.setWall(localTime(2024, 6, 19, 17, 59, 48));
    startScheduler();
    pass();
    runTo(localTime(2024, 6, 19, 17, 59, 55));
    clock.setWall(clock.seconds() - 2);
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    EXPECT_EQ(playing(), "show");
    CommandManager::INSTANCE.WaitForPresets();
    EXPECT_EQ(played(), countdown);
}

// A restart's new image comes up at 18:00:02 and is handed the last second
// the image before handled (none for a plain start). The seconds through
// that one are not handled again, those after it are, late ones included;
// a second far from the clock (the clock was set between the images) is no
// reason to skip any. The seconds to 18:00:02 have a command each, those
// from 18:00:02 on a countdown preset to the playlist of 18:00:10.
struct HandOverCase {
    const char* name;
    std::optional<int> handedOver; // seconds from 18:00:02
    std::vector<std::string> expected;
};

void PrintTo(const HandOverCase& c, std::ostream* os) {
    *os << c.name;
}

class SchedulerRestarts : public SchedulerTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(SchedulerRestarts, SecondsTheImageBeforeHandledAreNotHandledAgain) {
    const HandOverCase& c = GetParam();
    writeCountdownPresets({ 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 });
    writeSchedule({ entry("show", "18:00:10", "19:00:00"),
                    commandEntry("Record", schedulerJson(R"(["s0"])"), "18:00:00"),
                    commandEntry("Record", schedulerJson(R"(["s1"])"), "18:00:01"),
                    commandEntry("Record", schedulerJson(R"(["s2"])"), "18:00:02") });
    const time_t upAt = localTime(2024, 6, 19, 18, 0, 2);
    clock.setWall(upAt);
    startScheduler();
    if (c.handedOver) {
        sched->ContinueAfterRestart(upAt + *c.handedOver);
    }
    // As the main loop starts.
    sched->CheckIfShouldBePlayingNow(0, -1);
    pass();
    runTo(localTime(2024, 6, 19, 18, 0, 4));
    sched->WaitForCommands();
    CommandManager::INSTANCE.WaitForPresets();
    std::vector<std::string> seen = played();
    std::vector<std::string> expected = c.expected;
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(
    HandOvers, SchedulerRestarts,
    ::testing::Values(HandOverCase{ "PlainStart", std::nullopt, { "s2", "show:8", "show:7", "show:6" } },
                      HandOverCase{ "WithinTheSecondHandled", 0, { "show:7", "show:6" } },
                      // The restart took two seconds.
                      HandOverCase{
                          "TwoSecondsAfterTheSecondHandled", -2, { "s1", "s2", "show:8", "show:7", "show:6" } },
                      // The clock was set back a second between the images.
                      HandOverCase{ "ClockSetBackALittle", 1, { "show:6" } },
                      HandOverCase{ "ClockSetBackAnHour", 3600, { "s2", "show:8", "show:7", "show:6" } },
                      HandOverCase{ "ClockSetForwardAnHour", -3600, { "s2", "show:8", "show:7", "show:6" } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchedulerTest, HigherPriorityEntryInterruptsAndTheOtherResumesAfterIt) {
    // Entry 0 has precedence over entry 1, which it interrupts.
    writeSchedule({ entry("high", "20:00:00", "21:00:00", 7, 1, 0), entry("low", "19:00:00", "23:00:00", 7, 0, 1) });
    clock.setWall(localTime(2024, 6, 19, 18, 59, 58));
    startScheduler();
    runTo(localTime(2024, 6, 19, 19, 0, 0));
    EXPECT_EQ(playing(), "low");
    jumpTo(localTime(2024, 6, 19, 20, 0, 0));
    EXPECT_EQ(playing(), "high");
    EXPECT_EQ(Player::INSTANCE.GetPriority(), 0);
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStopTime()), "2024-06-19 21:00:00");
    jumpTo(localTime(2024, 6, 19, 20, 59, 59));
    EXPECT_EQ(playing(), "high");
    runTo(localTime(2024, 6, 19, 21, 0, 2));
    ASSERT_EQ(playing(), "low");
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStopTime()), "2024-06-19 23:00:00");
    EXPECT_EQ(Player::INSTANCE.GetStopMethod(), 0);
}

TEST_F(SchedulerTest, LowerPriorityEntryWaitsForTheHigherOne) {
    writeSchedule({ entry("high", "18:00:00", "19:00:00"), entry("low", "18:30:00", "20:00:00") });
    startScheduler();
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    EXPECT_EQ(playing(), "high");
    jumpTo(localTime(2024, 6, 19, 18, 30, 5));
    EXPECT_EQ(playing(), "high");
    runTo(localTime(2024, 6, 19, 19, 0, 2));
    EXPECT_EQ(playing(), "low");
}

TEST_F(SchedulerTest, ManualPlaylistGivesWayToTheScheduledOne) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    startScheduler();
    runTo(localTime(2024, 6, 19, 17, 59, 55));
    Player::INSTANCE.StartPlaylist("manual", 1, -1, -1, 1);
    runTo(localTime(2024, 6, 19, 17, 59, 59));
    EXPECT_EQ(playing(), "manual");
    EXPECT_EQ(sched->GetInfo()["status"], "manual");
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    EXPECT_EQ(playing(), "show");
    EXPECT_TRUE(Player::INSTANCE.WasScheduled());
}

TEST_F(SchedulerTest, PlaylistStoppedByHandIsNotStartedAgainInItsWindow) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    startScheduler();
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    ASSERT_EQ(playing(), "show");
    runTo(localTime(2024, 6, 19, 18, 0, 10));
    Player::INSTANCE.StopNow(1);
    runTo(localTime(2024, 6, 19, 18, 0, 20));
    EXPECT_EQ(playing(), "");
    sched->ReloadScheduleFile();
    runTo(localTime(2024, 6, 19, 18, 0, 30));
    EXPECT_EQ(playing(), "");
    EXPECT_EQ(sched->GetInfo()["status"], "idle");

    // Asked for by name (the command socket's "p"), it plays as scheduled.
    sched->CheckIfShouldBePlayingNow(1, -1);
    EXPECT_EQ(playing(), "show");
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStopTime()), "2024-06-19 22:00:00");
}

// "Start Playlist At Item" of the playlist the schedule wants now (with its
// repeat) asks the installed schedule, so it plays in its window with its
// stop time; without a schedule it is a playlist started by hand.
TEST_F(SchedulerTest, StartAtItemOfTheScheduledPlaylistPlaysItAsScheduled) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    startScheduler();
    runTo(localTime(2024, 6, 19, 18, 0, 10));
    ASSERT_EQ(playing(), "show");
    Player::INSTANCE.StopNow(1);
    runTo(localTime(2024, 6, 19, 18, 0, 20));
    ASSERT_EQ(playing(), "");

    const std::vector<std::string> args = { "show", "1", "true", "false" };
    ASSERT_FALSE(CommandManager::INSTANCE.run("Start Playlist At Item", args)->isError());
    EXPECT_EQ(playing(), "show");
    EXPECT_FALSE(Player::INSTANCE.WasScheduled()) << "no schedule installed: started by hand";
    Player::INSTANCE.StopNow(1);
    runTo(localTime(2024, 6, 19, 18, 0, 30));
    ASSERT_EQ(playing(), "");

    SetPlaylistSchedule(sched.get());
    // The item plays no part in a scheduled start: 0 and text without a
    // number are items like any other.
    int second = 30;
    for (const char* item : { "1", "0", "abc" }) {
        SCOPED_TRACE(item);
        const std::vector<std::string> startAt = { "show", item, "true", "false" };
        ASSERT_FALSE(CommandManager::INSTANCE.run("Start Playlist At Item", startAt)->isError());
        EXPECT_EQ(playing(), "show");
        EXPECT_TRUE(Player::INSTANCE.WasScheduled());
        EXPECT_EQ(localText(Player::INSTANCE.GetOrigStopTime()), "2024-06-19 22:00:00");
        Player::INSTANCE.StopNow(1);
        second += 10;
        runTo(localTime(2024, 6, 19, 18, 0, second));
        ASSERT_EQ(playing(), "");
    }
    sched.reset();
    EXPECT_EQ(ThePlaylistSchedule(), nullptr) << "a scheduler that goes removes itself";
}

TEST_F(SchedulerTest, CountdownPresetsNameThePlaylist) {
    // The countdown begins at 900 s: the 1200 s preset never runs.
    std::vector<std::string> expected = writeCountdownPresets(
        { 1200, 900, 600, 300, 240, 180, 120, 60, 50, 40, 30, 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 });
    expected.erase(expected.begin());
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    clock.setWall(localTime(2024, 6, 19, 17, 39, 0));
    startScheduler();
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    CommandManager::INSTANCE.WaitForPresets();
    EXPECT_EQ(played(), expected);
}

// The main loop at rest sleeps until the scheduler's next due second: passes
// at those seconds alone trigger every countdown preset, run the command in
// its second and start the playlist at its start, as a pass every second
// did, in a few dozen passes instead of 1,800.
TEST_F(SchedulerTest, PassesOnlyAtTheDueSecondsMissNothing) {
    const std::vector<std::string> countdown =
        writeCountdownPresets({ 900, 600, 300, 240, 180, 120, 60, 50, 40, 30, 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 });
    // The command comes first: until it has run, its own countdown is the
    // one due (it triggers no preset).
    writeSchedule(
        { entry("show", "18:00:00", "22:00:00"), commandEntry("Record", schedulerJson(R"(["cmd"])"), "17:31:07") });
    clock.setWall(localTime(2024, 6, 19, 17, 30, 1));
    startScheduler();
    pass();
    const time_t start = localTime(2024, 6, 19, 18, 0, 0);
    int passes = 0;
    while (clock.seconds() < start && passes < 1000) {
        ASSERT_TRUE(sleepUntilDueAndPass());
        passes++;
    }
    EXPECT_EQ(clock.seconds(), start);
    EXPECT_LT(passes, 60) << "the loop woke at seconds at which nothing was due";
    EXPECT_EQ(playing(), "show");
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStartTime()), "2024-06-19 18:00:00");
    CommandManager::INSTANCE.WaitForPresets();
    sched->WaitForCommands();
    std::vector<std::string> seen = played();
    const auto cmd = std::find(seen.begin(), seen.end(), "cmd");
    ASSERT_NE(cmd, seen.end()) << "the command did not run in its second";
    seen.erase(cmd);
    EXPECT_EQ(seen, countdown);
}

// Between two passes the main loop may have slept for many seconds: only a
// wall clock that moved apart from the monotonic one was set, and reloads
// the schedule (here seen by a file changed without a reload request).
TEST_F(SchedulerTest, ASetClockReloadsTheScheduleAndALongSleepDoesNot) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    clock.setWall(localTime(2024, 6, 19, 12, 0, 0));
    startScheduler();
    runTo(localTime(2024, 6, 19, 12, 0, 1));
    ASSERT_EQ(sched->GetSchedule()["entries"].size(), 1u);
    writeSchedule({ entry("show", "18:00:00", "22:00:00"), entry("b", "10:00:00", "11:00:00") });
    clock.advanceSeconds(40);
    pass();
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 1u) << "a sleep of 40 s reloaded the schedule";
    clock.setWall(clock.seconds() + 40);
    pass();
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 2u) << "a clock set 40 s ahead did not reload the schedule";
}

// What the next pass must do at once: a reload asked for, a setting the
// expansion reads, a start that waits for the player; else the next day's
// expansion when nothing starts before it.
TEST_F(SchedulerTest, NextDueTimeIsTheNextSecondWhenWorkWaits) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00", 7, 1, 0) });
    clock.setWall(localTime(2024, 6, 19, 22, 30, 0));
    SetSetting("ScheduleDistance", 0);
    startScheduler();
    EXPECT_EQ(sched->NextDueTime(), clock.seconds() + 1) << "the first pass loads again";
    runTo(localTime(2024, 6, 19, 22, 30, 1));
    // Saturday's start is the last of this week (distance 0): its countdown
    // every 5 minutes is due first, then, past it, the next day.
    EXPECT_EQ(sched->NextDueTime(), localTime(2024, 6, 19, 22, 35, 0));
    clock.setWall(localTime(2024, 6, 22, 22, 30, 0));
    pass();
    EXPECT_EQ(sched->NextDueTime(), localTime(2024, 6, 23, 0, 0, 0)) << "Saturday night: the next day's expansion";
    SetSetting("ScheduleDistance", 7);
    EXPECT_EQ(sched->NextDueTime(), clock.seconds() + 1) << "a setting the expansion reads";
    pass();
    sched->ReloadScheduleFile();
    EXPECT_EQ(sched->NextDueTime(), clock.seconds() + 1) << "a reload asked for";
}

// At rest the main loop sleeps until the scheduler is next due; a reload or
// an extension asked for on another thread wakes it.
TEST_F(SchedulerTest, AReloadOrAnExtensionFromAnotherThreadWakesTheMainLoop) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    startScheduler();
    zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0));
    ASSERT_FALSE(zuvtest::mainLoopWokenWithin(std::chrono::milliseconds(0)));
    std::thread([&] { sched->ReloadScheduleFile(); }).join();
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(std::chrono::seconds(10))) << "reload";
    std::thread([&] { sched->SetTimeDelta(10, 60); }).join();
    EXPECT_TRUE(zuvtest::mainLoopWokenWithin(std::chrono::seconds(10))) << "extension";
}

TEST_F(SchedulerTest, DisabledSchedulerStartsNothing) {
    SetSetting("DisableScheduler", 1);
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    startScheduler();
    EXPECT_TRUE(hasWarning("ZUV Scheduler is disabled"));
    EXPECT_EQ(sched->GetNextPlaylistName(), "Scheduler is disabled.");
    EXPECT_EQ(sched->GetNextPlaylistStartStr(), "");
    runTo(localTime(2024, 6, 19, 18, 0, 5));
    sched->CheckIfShouldBePlayingNow(1, -1);
    EXPECT_EQ(playing(), "");
    EXPECT_EQ(sched->GetInfo()["enabled"], 0);
    SetSetting("DisableScheduler", 0);
}

TEST_F(SchedulerTest, ScheduleIsReloadedAtMidnightAndAfterASettingsChange) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    clock.setWall(localTime(2024, 6, 19, 23, 59, 57));
    SetSetting("ScheduleDistance", 0);
    startScheduler();
    runTo(localTime(2024, 6, 19, 23, 59, 58));
    const Json::Value::ArrayIndex itemsBefore = sched->GetSchedule()["items"].size();
    writeSchedule({ entry("show", "18:00:00", "22:00:00"), entry("b", "10:00:00", "11:00:00") });
    runTo(localTime(2024, 6, 19, 23, 59, 59));
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 1u);
    runTo(localTime(2024, 6, 20, 0, 0, 0));
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 2u);

    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    sched->ReloadScheduleFile();
    runTo(localTime(2024, 6, 20, 0, 0, 1));
    const Json::Value::ArrayIndex thisWeek = sched->GetSchedule()["items"].size();
    EXPECT_LE(thisWeek, itemsBefore);
    SetSetting("ScheduleDistance", 7);
    runTo(localTime(2024, 6, 20, 0, 0, 2));
    EXPECT_EQ(sched->GetSchedule()["items"].size(), thisWeek + 7);
}

TEST_F(SchedulerTest, OddAndEvenDaysAlternateFromCalendarDays) {
    writeSchedule({ entry("show", "18:00:00", "19:00:00", 14), entry("b", "20:00:00", "21:00:00", 15) });
    clock.setWall(localTime(2024, 7, 10, 0, 30));
    startScheduler();
    const int today = ScheduleDayNumber(clock.seconds());
    std::map<std::string, std::vector<std::string>> days;
    const Json::Value schedule = sched->GetSchedule();
    for (const auto& item : schedule["items"]) {
        days[item["args"][0].asString()].push_back(localText(item["startTime"].asInt64()).substr(0, 10));
    }
    ASSERT_FALSE(days["show"].empty());
    ASSERT_FALSE(days["b"].empty());
    for (const auto& [name, dates] : days) {
        for (const auto& d : dates) {
            int y = 0, m = 0, dd = 0;
            sscanf(d.c_str(), "%d-%d-%d", &y, &m, &dd);
            int n = ScheduleDayNumber(localTime(y, m, dd, 12));
            EXPECT_EQ(n % 2, name == "show" ? 1 : 0) << name << " " << d;
            EXPECT_GE(n, today);
        }
    }
    EXPECT_EQ(days["show"].front(), (today % 2 == 1 ? "2024-07-10" : "2024-07-11"));
}

TEST_F(SchedulerTest, ExtendScheduleMovesTheEndOfTheScheduledPlaylist) {
    writeSchedule({ entry("show", "18:00:00", "18:30:00"), entry("b", "18:40:00", "18:50:00"),
                    entry("c", "20:00:00", "20:30:00") });
    startScheduler();
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    ASSERT_EQ(playing(), "show");
    auto run = [](std::vector<std::string> args) {
        auto r = CommandManager::INSTANCE.run("Extend Schedule", args);
        return std::make_pair(r->get(), r->isError());
    };
    using Reply = std::pair<std::string, bool>;
    EXPECT_EQ(run({ "300" }), Reply("Schedule Updated", false));
    EXPECT_EQ(localText(Player::INSTANCE.GetStopTime()), "2024-06-19 18:35:00");
    EXPECT_EQ(run({ "-20000" }), Reply("Error extending Schedule", false));
    EXPECT_EQ(run({}), Reply("Command needs at least 1 argument, found 0", true));
    EXPECT_TRUE(run({ "ten" }).second);
    EXPECT_TRUE(run({ "60", "an hour" }).second);
    EXPECT_EQ(localText(Player::INSTANCE.GetStopTime()), "2024-06-19 18:35:00") << "refused runs change nothing";

    auto starts = [&] {
        std::map<std::string, std::string> s;
        const Json::Value schedule = sched->GetSchedule();
        for (const auto& item : schedule["items"]) {
            std::string key = item["args"][0].asString() + " " + localText(item["startTime"].asInt64());
            s[key] = localText(item["endTime"].asInt64());
        }
        return s;
    };
    EXPECT_EQ(starts().count("b 2024-06-19 18:40:00"), 1u);
    runTo(localTime(2024, 6, 19, 18, 5, 0));
    EXPECT_EQ(run({ "600", "3600" }), Reply("Schedule Updated", false));
    EXPECT_EQ(localText(Player::INSTANCE.GetStopTime()), "2024-06-19 18:45:00");
    runTo(localTime(2024, 6, 19, 18, 5, 1));
    auto shifted = starts();
    EXPECT_EQ(shifted["b 2024-06-19 18:50:00"], "2024-06-19 19:00:00");
    EXPECT_EQ(shifted["c 2024-06-19 20:00:00"], "2024-06-19 20:30:00");
    EXPECT_EQ(shifted["b 2024-06-20 18:40:00"], "2024-06-20 18:50:00");

    // After the hour the shift is gone.
    jumpTo(localTime(2024, 6, 19, 19, 10, 0));
    EXPECT_EQ(starts()["c 2024-06-19 20:00:00"], "2024-06-19 20:30:00");
    Player::INSTANCE.StopNow(1);
    Player::INSTANCE.StartPlaylist("manual", 1, -1, -1, 1);
    EXPECT_EQ(run({ "300" }), Reply("Error extending Schedule", false));
}

TEST_F(SchedulerTest, StartNextScheduledItemReplacesWhatPlays) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    clock.setWall(localTime(2024, 6, 19, 17, 0, 0));
    startScheduler();
    Player::INSTANCE.StartPlaylist("manual", 1, -1, -1, 1);
    auto r = CommandManager::INSTANCE.run("Start Next Scheduled Item", std::vector<std::string>{});
    EXPECT_EQ(r->get(), "Next scheduled item started");
    ASSERT_EQ(playing(), "show");
    EXPECT_TRUE(Player::INSTANCE.WasScheduled());
    EXPECT_EQ(localText(Player::INSTANCE.GetOrigStopTime()), "2024-06-19 22:00:00");
    EXPECT_EQ(Player::INSTANCE.GetPosition(), 1);

    writeSchedule(Json::Value(Json::arrayValue));
    sched->ReloadScheduleFile();
    sched->ScheduleProc();
    clock.advanceSeconds(1);
    sched->ScheduleProc();
    r = CommandManager::INSTANCE.run("Start Next Scheduled Item", std::vector<std::string>{});
    EXPECT_EQ(r->get(), "Unable to start next scheduled item");
    EXPECT_FALSE(r->isError());
    EXPECT_EQ(playing(), "show") << "the player is left alone";
}

TEST_F(SchedulerTest, DocumentsDescribeTheScheduleAndWhatPlays) {
    SetSetting("DateFormat", "%A, %B %d, %Y");
    SetSetting("TimeFormat", "%I:%M %p");
    writeSchedule(
        { entry("show", "18:00:00", "22:00:00"), commandEntry("Record", schedulerJson(R"(["x"])"), "07:00:00") });
    startScheduler();
    EXPECT_EQ(sched->GetNextPlaylistStartStr(), "Wednesday, June 19, 2024 @ 06:00 PM - (Everyday)");
    Json::Value info = sched->GetInfo();
    EXPECT_EQ(info["enabled"], 1);
    EXPECT_EQ(info["status"], "idle");
    EXPECT_EQ(info["nextPlaylist"]["playlistName"], "show");
    EXPECT_EQ(info["nextPlaylist"]["scheduledStartTime"].asInt64(), localTime(2024, 6, 19, 18));
    EXPECT_FALSE(info.isMember("currentPlaylist"));

    Json::Value schedule = sched->GetSchedule();
    ASSERT_EQ(schedule["entries"].size(), 2u);
    EXPECT_EQ(schedule["entries"][0]["type"], "playlist");
    EXPECT_EQ(schedule["entries"][0]["dayStr"], "Everyday");
    EXPECT_EQ(schedule["entries"][1]["type"], "command");
    EXPECT_EQ(schedule["entries"][1]["id"], 1);
    EXPECT_EQ(schedule["items"][0]["args"], schedulerJson(R"(["show", "true", "false"])"));
    EXPECT_EQ(schedule["items"][0]["startTimeStr"], "Wednesday, June 19, 2024 @ 06:00 PM");

    runTo(localTime(2024, 6, 19, 18, 0, 30));
    info = sched->GetInfo();
    EXPECT_EQ(info["status"], "playing");
    const Json::Value& cur = info["currentPlaylist"];
    EXPECT_EQ(cur["playlistName"], "show");
    EXPECT_EQ(cur["scheduledStartTime"].asInt64(), localTime(2024, 6, 19, 18));
    EXPECT_EQ(cur["actualStartTime"].asInt64(), localTime(2024, 6, 19, 18));
    EXPECT_EQ(cur["scheduledEndTime"].asInt64(), localTime(2024, 6, 19, 22));
    EXPECT_EQ(cur["secondsRemaining"].asInt64(), 4 * 3600 - 30);
    EXPECT_EQ(cur["stopTypeStr"], "Hard");
    EXPECT_EQ(cur["currentTimeStr"], "Wednesday, June 19, 2024 @ 06:00 PM");
    schedule = sched->GetSchedule();
    EXPECT_EQ(schedule["items"][0]["args"], schedulerJson(R"(["show"])")) << "what plays comes first";
    EXPECT_EQ(schedule["items"][0]["id"], 0);
}

TEST_F(SchedulerTest, BadEntriesAreSkippedWithAWarningAndTheRestIsScheduled) {
    Json::Value entries = list({
        entry("show", "18:00:00", "19:00:00"),
        entry("b", "18:00:00", "19:00:00", 99),
        [] {
            Json::Value e = entry("c", "18:00:00", "19:00:00");
            e["startDate"] = "2024-02-30";
            return e;
        }(),
        [] {
            Json::Value e = entry("c", "18:00:00", "19:00:00");
            e["endDate"] = "Chirstmas";
            return e;
        }(),
        entry("missing", "18:00:00", "19:00:00"),
        "not an entry",
        entry("low", "SunSet", "23:00:00"),
        entry("high", "19:00", "20:00"),
    });
    writeSchedule(entries);
    startScheduler();
    Json::Value schedule = sched->GetSchedule();
    ASSERT_EQ(schedule["entries"].size(), 3u);
    EXPECT_EQ(schedule["entries"][0]["playlist"], "show");
    EXPECT_EQ(schedule["entries"][1]["playlist"], "low");
    EXPECT_EQ(schedule["entries"][2]["playlist"], "high");
    EXPECT_EQ(schedule["entries"][2]["startTime"], "19:00:00");
    for (const char* w : { "Schedule entry 2 (playlist 'b') skipped: unknown day code 99",
                           "Schedule entry 3 (playlist 'c') skipped: 'startDate' '2024-02-30'",
                           "Schedule entry 4 (playlist 'c') skipped: 'endDate' 'Chirstmas'",
                           "Schedule entry 5 (playlist 'missing'): Scheduled Playlist 'missing' does not exist",
                           "Schedule entry 6 (without a playlist or command) skipped" }) {
        EXPECT_TRUE(hasWarningContaining(w)) << w;
    }
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    EXPECT_EQ(playing(), "show");

    // Mended faults take their warnings with them at the next load.
    writePlaylist("missing", playlistOf("missing", Json::Value(), list({ pause(30) }), Json::Value(), 1));
    entries[1]["day"] = 7;
    writeSchedule(entries);
    sched->ReloadScheduleFile();
    runTo(localTime(2024, 6, 19, 18, 0, 1));
    EXPECT_FALSE(hasWarningContaining("Schedule entry 2"));
    EXPECT_FALSE(hasWarningContaining("Scheduled Playlist 'missing' does not exist"));
    EXPECT_TRUE(hasWarningContaining("Schedule entry 3"));
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 5u);
}

// A scheduled playlist whose entries name a sequence or media file that is
// not there is found when the schedule loads, not at show time: one warning
// for each such entry, naming the playlist, the entry and the file, also
// through an included playlist. Disabled entries and files that are there
// are not named; a reload replaces the warnings instead of adding to them,
// and a file put in place takes its warning with it.
TEST_F(SchedulerTest, ScheduledPlaylistNamingMissingFilesIsWarnedAboutAtLoad) {
    mkdir(media.file("sequences").c_str(), 0755);
    mkdir(media.file("music").c_str(), 0755);
    zuvtest::writeFile(media.file("sequences/here.vseq"), "x");
    zuvtest::writeFile(media.file("music/here.mp3"), "x");
    auto named = [](const std::string& type, const std::string& sequence, const std::string& song) {
        Json::Value e;
        e["type"] = type;
        if (!sequence.empty()) {
            e["sequenceName"] = sequence;
        }
        if (!song.empty()) {
            e["mediaName"] = song;
        }
        return e;
    };
    Json::Value off = named("sequence", "off.vseq", "");
    off["enabled"] = 0;
    Json::Value include;
    include["type"] = "playlist";
    include["name"] = "inner";
    writePlaylist("inner",
                  playlistOf("inner", Json::Value(), list({ named("sequence", "lost.vseq", "") }), Json::Value()));
    writePlaylist("show", playlistOf("show", list({ named("sequence", "intro.vseq", "") }),
                                     list({ rec("a"), named("sequence", "here.vseq", ""),
                                            named("sequence", "gone.vseq", ""), named("media", "", "gone.mp3"),
                                            named("both", "here.vseq", "here.mp3"), off, include }),
                                     Json::Value()));
    writeSchedule({ entry("show", "18:00:00", "22:00:00"), entry("show", "23:00:00", "23:30:00") });
    const std::string sequences = " does not exist (looked for it in " + media.file("sequences") + ")";
    std::vector<std::string> expected = {
        "Scheduled playlist 'show', lead-in entry 1: sequence file intro.vseq" + sequences,
        "Scheduled playlist 'show', main entry 3: sequence file gone.vseq" + sequences,
        "Scheduled playlist 'show', main entry 4: media file gone.mp3 does not exist (looked for it in " +
            media.file("music") + " and " + media.file("videos") + ")",
        "Scheduled playlist 'show', main entry 1 of playlist 'inner' (included through main entry 7 of 'show'): "
        "sequence file lost.vseq" +
            sequences,
    };
    std::sort(expected.begin(), expected.end());
    startScheduler();
    EXPECT_EQ(warningsAbout("Scheduled playlist 'show'"), expected);

    sched->ReloadScheduleFile();
    runTo(clock.seconds() + 1);
    EXPECT_EQ(warningsAbout("Scheduled playlist 'show'"), expected) << "a reload adds to the warnings";

    zuvtest::writeFile(media.file("sequences/intro.vseq"), "x");
    sched->ReloadScheduleFile();
    runTo(clock.seconds() + 1);
    expected.erase(expected.begin());
    EXPECT_EQ(warningsAbout("Scheduled playlist 'show'"), expected);
}

// Sun times with no location set are worked out for a built-in place (and
// still scheduled): one warning a load says so, naming the entry and the
// two settings, and filling them in takes it away. The log names the
// built-in place once a start and once a reload, not for every day of every
// entry worked out.
TEST_F(SchedulerTest, SunTimesWithoutALocationAreAWarningNamingTheEntryAndTheSettings) {
    zuvtest::LogCapture log(media);
    auto builtInPlaceLines = [&] {
        const std::string text = log.text();
        const std::string line = "Error, Latitude/Longitude not filled in, using Vortan, Tarrowby coordinates!\n";
        int count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            count++;
        }
        return count;
    };
    SetSetting("Latitude", "");
    SetSetting("Longitude", "");
    writeSchedule(
        { entry("show", "18:00:00", "22:00:00"), entry("low", "SunSet", "23:00:00"), entry("high", "Dawn", "Dusk") });
    startScheduler();
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 3u);
    const std::vector<std::string> expected = {
        "Schedule entry 2 (playlist 'low'): SunSet is worked out for a built-in place, not this one: fill in the "
        "settings Latitude and Longitude",
        "Schedule entry 3 (playlist 'high'): Dawn and Dusk are worked out for a built-in place, not this one: fill "
        "in the settings Latitude and Longitude",
    };
    EXPECT_EQ(warningsAbout("Latitude"), expected);
    // The start loads twice: before the daemon is up and at its first pass.
    runTo(clock.seconds() + 2);
    EXPECT_EQ(builtInPlaceLines(), 1) << "a start";
    sched->ReloadScheduleFile();
    runTo(clock.seconds() + 1);
    EXPECT_EQ(warningsAbout("Latitude"), expected);
    EXPECT_EQ(builtInPlaceLines(), 2) << "a reload";

    SetSetting("Latitude", "51.5");
    SetSetting("Longitude", "0");
    runTo(clock.seconds() + 1);
    EXPECT_EQ(warningsAbout("Latitude"), std::vector<std::string>{});
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 3u);
}

// Coordinates written with a decimal comma ("-33,87") are read as meant:
// the entries' sun times are those of the place, and only the settings'
// warnings say how to write them. Coordinates that are no degrees are
// refused where the settings are read, in one warning each that says what
// is used instead; the sun-time entries are scheduled by the built-in place
// without a warning of their own each for the same mistake. Coordinates
// written properly take the warnings away.
TEST_F(SchedulerTest, CoordinatesAreNamedWhereTheSettingsAreReadNotByEachEntry) {
    const std::string latitudeRefused = "refused: it must be a number of degrees from -90 to 90 (north positive), "
                                        "such as 51.05; sun times are worked out for the built-in place (51.4769, "
                                        "-0.0005)";
    const std::string longitudeRefused = "refused: it must be a number of degrees from -180 to 180 (east positive), "
                                         "such as 3.72; sun times are worked out for the built-in place (51.4769, "
                                         "-0.0005)";
    const struct {
        const char* latitude;
        const char* longitude;
        std::vector<std::string> warnings;
    } cases[] = {
        { "-33,87",
          "151,21",
          { "Setting Latitude \"-33,87\" is read as -33.87: write it with a decimal point, -33.87",
            "Setting Longitude \"151,21\" is read as 151.21: write it with a decimal point, 151.21" } },
        { "51.05", "3,72", { "Setting Longitude \"3,72\" is read as 3.72: write it with a decimal point, 3.72" } },
        { "91",
          "151.21",
          { "Setting Latitude \"91\" " + latitudeRefused + ", and Longitude \"151.21\" is not used without it" } },
        { "north",
          "east",
          { "Setting Latitude \"north\" " + latitudeRefused, "Setting Longitude \"east\" " + longitudeRefused } },
    };
    writeSchedule({ entry("low", "SunSet", "23:00:00"), entry("high", "Dawn", "Dusk") });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.latitude) + " " + c.longitude);
        // As read from a settings file whose lines they are.
        SetSetting("Latitude", "");
        SetSetting("Longitude", "");
        SetSetting("Latitude", c.latitude);
        SetSetting("Longitude", c.longitude);
        startScheduler();
        pass();
        const Json::Value schedule = sched->GetSchedule();
        EXPECT_EQ(schedule["entries"].size(), 2u);
        EXPECT_FALSE(schedule["items"].empty());
        std::vector<std::string> about;
        for (const char* setting : { "Latitude", "Longitude" }) {
            for (const auto& w : warningsAbout(setting)) {
                if (std::find(about.begin(), about.end(), w) == about.end()) {
                    about.push_back(w);
                }
            }
        }
        std::sort(about.begin(), about.end());
        EXPECT_EQ(about, c.warnings);
        sched.reset();
        scheduler = nullptr;
    }

    // Written properly: the entries' times are this place's.
    SetSetting("Latitude", "51.05");
    SetSetting("Longitude", "3.72");
    startScheduler();
    pass();
    EXPECT_EQ(warningsAbout("Latitude"), std::vector<std::string>{});
    EXPECT_EQ(warningsAbout("Longitude"), std::vector<std::string>{});
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 2u);
}

// The mistakes of a schedule file that leave an entry never running
// (tests/fixtures/mistakes/schedule.json), each named in a warning with the
// entry's number, its playlist or command and what to change, in the log
// and among the warnings: an entry without "enabled", dates the wrong way
// round, a command name no part has (with the name meant, where one is
// near), a "Start Playlist" of a playlist that is not there (with the name
// meant, and a name given with its ".json"), a playlist whose start is its
// end, a playlist entry that names a command too, which is dropped, and a
// true-or-false argument written as a word ("yes" is no repeat). A
// "Start Playlist" of a playlist file that is no valid JSON is named as a
// scheduled playlist's file is. A playlist or sequence entry whose file is
// not there is named the same way (with the name meant in other letter
// case, or without ".json"), and so are a sequence and a song named in
// other letter case than their files. An entry switched off in so many
// words, a date range over the new year, a command sent to the other
// players, a playlist started by a command that is there, a window from a
// sun time to the same one a while later and arguments given as true and as
// empty text stay quiet. The entries stay in the schedule as they are,
// those whose file is not there left out, and a mended file takes the
// warnings with it at the reload.
TEST_F(SchedulerTest, EntriesThatCanNeverRunAreWarnedWithWhatToChange) {
    zuvtest::LogCapture log(media);
    Json::Value file = LoadJsonFromFile(zuvtest::sourceDir() + "/tests/fixtures/mistakes/schedule.json");
    ASSERT_EQ(file.size(), 24u);
    writeSchedule(file);
    std::filesystem::copy_file(zuvtest::sourceDir() + "/tests/fixtures/mistakes/playlists/night.json",
                               playlistPath("night"));
    const std::vector<std::string> unreadable = { "Scheduled playlist 'night': " + playlistPath("night") +
                                                  " is not valid JSON at line 3, column 5: Missing ',' or '}' in "
                                                  "object declaration" };
    mkdir(media.file("sequences").c_str(), 0755);
    mkdir(media.file("music").c_str(), 0755);
    zuvtest::writeFile(media.file("sequences/intro.vseq"), "x");
    zuvtest::writeFile(media.file("music/song.mp3"), "x");
    std::vector<std::string> expected = {
        "Schedule entry 1 (playlist 'show'): no \"enabled\", so the entry is off; add \"enabled\": 1 to schedule it",
        "Schedule entry 3 (playlist 'b'): 'startDate' '2024-12-24' lies after 'endDate' '2024-12-01', so the entry "
        "never runs; correct the dates",
        "Schedule entry 4 (command 'Volume Sett'): unknown command \"Volume Sett\" (did you mean \"Volume Set\"?); "
        "it fails at its time",
        "Schedule entry 5 (command 'Make Coffee'): unknown command \"Make Coffee\"; it fails at its time",
        "Schedule entry 10 (command 'Start Playlist'): playlist 'shwo' does not exist (did you mean \"show\"?); "
        "nothing plays at its time",
        "Schedule entry 11 (command 'Start Playlist'): playlist 'show.json' does not exist (write it without "
        "\".json\": \"show\"); nothing plays at its time",
        "Schedule entry 12 (playlist 'c'): 'startTime' equals 'endTime' ('18:00:00'), so the playlist never plays; "
        "set 'endTime' to when it is to stop",
        "Schedule entry 13 (playlist 'c'): it names the command 'Volume Set' as well, which does not run: the "
        "playlist does; give the command an entry of its own, with \"playlist\": \"\"",
        "Schedule entry 17 (command 'Start Playlist'): argument 2 (Repeat) is \"yes\", which is no true-or-false "
        "value: write \"true\" or \"1\" for true, \"false\" or \"0\" for false",
        "Schedule entry 20 (playlist 'Show'): Scheduled Playlist 'Show' does not exist (did you mean \"show\"?)",
        "Schedule entry 21 (playlist 'show.json'): Scheduled Playlist 'show.json' does not exist (write it without "
        "\".json\": \"show\")",
        "Schedule entry 22 (playlist 'Intro.vseq'): Scheduled Sequence 'Intro.vseq' does not exist (did you mean "
        "\"intro.vseq\"?)",
        "Schedule entry 23 (command 'Start Playlist'): sequence file Intro.vseq does not exist (looked for it in " +
            media.file("sequences") + "; did you mean \"intro.vseq\"?); nothing plays at its time",
        "Schedule entry 24 (command 'Start Playlist'): media file Song.MP3 does not exist (looked for it in " +
            media.file("music") + " and " + media.file("videos") +
            "; did you mean \"song.mp3\"?); nothing plays at "
            "its time",
    };
    std::sort(expected.begin(), expected.end());
    startScheduler();
    pass();
    EXPECT_EQ(warningsAbout("Schedule entry"), expected);
    EXPECT_EQ(warningsAbout("Scheduled playlist"), unreadable);
    for (const auto& w : expected) {
        EXPECT_NE(log.text().find(w), std::string::npos) << w;
    }
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 21u);
    EXPECT_EQ(sched->GetNextPlaylistName(), "No playlist scheduled.");

    sched->ReloadScheduleFile();
    runTo(clock.seconds() + 1);
    EXPECT_EQ(warningsAbout("Schedule entry"), expected) << "a reload adds to the warnings";
    EXPECT_EQ(warningsAbout("Scheduled playlist"), unreadable);

    file[0]["enabled"] = 1;
    std::swap(file[2]["startDate"], file[2]["endDate"]);
    file[3]["command"] = "Volume Set";
    file[4]["command"] = "Record";
    file[9]["args"][0] = "show";
    file[10]["args"][0] = "show";
    file[11]["endTime"] = "22:00:00";
    file[12].removeMember("command");
    file[16]["args"][1] = "true";
    file[19]["playlist"] = "show";
    file[20]["playlist"] = "show";
    file[21]["playlist"] = "intro.vseq";
    file[22]["args"][0] = "intro.vseq";
    file[23]["args"][0] = "song.mp3";
    writeSchedule(file);
    writePlaylist("night", playlistOf("night", Json::Value(), list({ pause(30) }), Json::Value()));
    sched->ReloadScheduleFile();
    runTo(clock.seconds() + 1);
    EXPECT_EQ(warningsAbout("Schedule entry"), std::vector<std::string>{});
    EXPECT_EQ(warningsAbout("Scheduled playlist"), std::vector<std::string>{});
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 24u);
    EXPECT_EQ(sched->GetNextPlaylistName(), "show");
}

// A command that a part registers after the scheduler was made (a plug-in's)
// is not taken for a misspelt one.
TEST_F(SchedulerTest, CommandsRegisteredAfterTheSchedulerWasMadeAreNoMistake) {
    writeSchedule({ commandEntry("Late Command", Json::Value(Json::arrayValue), "07:00:00") });
    startScheduler();
    EXPECT_EQ(warningsAbout("Late Command"), std::vector<std::string>{});
    CommandManager::INSTANCE.addCommand(std::make_unique<zuvtest::RecordingCommand>("Late Command"));
    pass();
    EXPECT_EQ(warningsAbout("Late Command"), std::vector<std::string>{});
    CommandManager::INSTANCE.removeCommand("Late Command");
    sched->ReloadScheduleFile();
    runTo(clock.seconds() + 1);
    EXPECT_EQ(warningsAbout("Late Command"),
              std::vector<std::string>{ "Schedule entry 1 (command 'Late Command'): unknown command \"Late "
                                        "Command\"; it fails at its time" });
}

TEST_F(SchedulerTest, ScheduleFileThatIsNotJsonSchedulesNothing) {
    zuvtest::writeFile(media.file("config/schedule.json"), "[{\"enabled\": 1, \"playlist\": ");
    startScheduler();
    EXPECT_EQ(sched->GetSchedule()["entries"].size(), 0u);
    EXPECT_TRUE(hasWarningContaining("not valid JSON"));
    EXPECT_EQ(sched->GetNextPlaylistName(), "No playlist scheduled.");
    zuvtest::writeFile(media.file("config/schedule.json"), "{\"enabled\": 1}");
    sched->ReloadScheduleFile();
    runTo(localTime(2024, 6, 19, 17, 59, 51));
    EXPECT_TRUE(hasWarningContaining("does not hold a list"));
    EXPECT_FALSE(hasWarningContaining("not valid JSON"));
}

// A schedule file damaged on its way to a reload (a typo saved, then the
// reload) does not drop the working schedule: the last good one stays, also
// through the reload of a new day, and the warning says where the file is
// broken. A mended file is loaded and takes the warning with it.
TEST_F(SchedulerTest, ADamagedScheduleKeepsTheLastGoodOne) {
    writeSchedule({ entry("show", "18:00:00", "22:00:00") });
    startScheduler();
    runTo(localTime(2024, 6, 19, 17, 59, 51));
    const std::string path = media.file("config/schedule.json");
    const struct {
        const char* text;
        std::string warning;
    } cases[] = {
        { "[\n  {\"enabled\": 1, \"playlist\": \"show\"\n   \"day\": 7}\n]",
          "Schedule file " + path +
              " is not valid JSON at line 3, column 4: Missing ',' or '}' in object declaration; "
              "the last good schedule stays" },
        { "{\"enabled\": 1}",
          "Schedule file " + path + " does not hold a list of entries; the last good schedule stays" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        zuvtest::writeFile(path, c.text);
        sched->ReloadScheduleFile();
        runTo(clock.seconds() + 1);
        EXPECT_TRUE(hasWarning(c.warning));
        EXPECT_EQ(sched->GetSchedule()["entries"].size(), 1u);
        EXPECT_EQ(sched->GetNextPlaylistName(), "show");
    }
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    EXPECT_EQ(playing(), "show");
    Player::INSTANCE.StopNow(0);

    // Still damaged when the date changes: tomorrow's window is there.
    clock.setWall(localTime(2024, 6, 20, 17, 0, 0));
    sched->ScheduleProc();
    EXPECT_TRUE(hasWarning(cases[1].warning));
    EXPECT_EQ(sched->GetNextPlaylistStartStr(), "2024-06-20 @ 18:00:00 - (Everyday)");

    writeSchedule({ entry("b", "19:00:00", "20:00:00") });
    sched->ReloadScheduleFile();
    runTo(clock.seconds() + 1);
    EXPECT_FALSE(hasWarningContaining("Schedule file"));
    EXPECT_EQ(sched->GetNextPlaylistName(), "b");
}

// The two paths that once took the scheduler's and the player's locks in
// opposite orders: the main loop steps a playlist whose command entries ask
// the scheduler, while other threads start the next scheduled item and read
// the documents. A deadlock stops the whole binary rather than hang it.
TEST_F(SchedulerTest, SchedulerPlayerAndPlaylistAreUsedFromSeveralThreads) {
    Json::Value extend;
    extend["type"] = "command";
    extend["command"] = "Extend Schedule";
    extend["args"] = schedulerJson(R"(["0", "60"])");
    Json::Value startNext;
    startNext["type"] = "command";
    startNext["command"] = "Start Next Scheduled Item";
    for (const char* name : { "show", "b" }) {
        writePlaylist(name, playlistOf(name, Json::Value(), list({ extend, pause(0.002), startNext, pause(0.002) }),
                                       Json::Value(), 1));
    }
    writeSchedule({ entry("show", "17:00:00", "23:00:00"), entry("b", "19:00:00", "23:00:00"),
                    entry("show", "20:00:00", "23:00:00") });
    startScheduler();
    sched->CheckIfShouldBePlayingNow(0, -1);

    std::atomic<bool> done{ false };
    std::atomic<int> loops{ 0 };
    std::thread mainLoop([&] {
        while (!done) {
            clock.advanceMS(3);
            pass();
            loops++;
        }
    });
    auto http = [&] {
        for (int i = 0; i < 60; i++) {
            CommandManager::INSTANCE.run("Start Next Scheduled Item", std::vector<std::string>{});
            sched->GetInfo();
            sched->GetSchedule();
            Json::Value status(Json::objectValue);
            Player::INSTANCE.GetCurrentStatus(status);
            CommandManager::INSTANCE.run("Extend Schedule", std::vector<std::string>{ "1", "30" });
            int repeat = 0;
            sched->GetPlaylistThatShouldBePlaying(repeat);
            sched->CheckIfShouldBePlayingNow(1, -1);
        }
    };
    auto finished = std::async(std::launch::async, [&] {
        std::thread a(http), b(http);
        a.join();
        b.join();
    });
    if (finished.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        fprintf(stderr, "Scheduler, player and playlist deadlocked\n");
        std::abort();
    }
    done = true;
    mainLoop.join();
    EXPECT_GT(loops.load(), 0);
    EXPECT_NE(playing(), "") << Player::INSTANCE.GetStatus() << " " << Player::INSTANCE.GetRequestedName() << " "
                             << Player::INSTANCE.WasForceStopped() << " " << localText(clock.seconds()) << " "
                             << localText(Player::INSTANCE.GetStopTime());
}

TEST_F(SchedulerTest, ShutdownWaitsForScheduledCommandsStillRunning) {
    auto* block = new BlockingCommand();
    CommandManager::INSTANCE.addCommand(std::unique_ptr<Command>(block));
    writeSchedule({ commandEntry("Block", Json::Value(Json::arrayValue), "18:00:00") });
    startScheduler();
    auto started = block->started.get_future();
    runTo(localTime(2024, 6, 19, 18, 0, 0));
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    scheduler = nullptr;
    auto deleted = std::async(std::launch::async, [this] { sched.reset(); });
    EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the scheduler went away under its command";
    block->release.set_value();
    EXPECT_EQ(deleted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
