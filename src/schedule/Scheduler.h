#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "PlaylistSchedule.h"
#include "ScheduleEntry.h"

// One start of a schedule entry: a playlist (as "Start Playlist") or a
// command, at a second of the wall clock.
class ScheduledItem {
public:
    ScheduledItem() = default;
    // A record of the item that outlives the entries: everything but entry.
    explicit ScheduledItem(const ScheduledItem* item);

    // A start of the entry's playlist or sequence. A command entry's item is
    // not, even when its command is "Start Playlist": it runs as the command
    // in its second. False for records.
    bool StartsPlaylist() const noexcept { return entry && !entry->playlist.empty(); }

    int priority = 1;                     // the entry index; lower wins
    const ScheduleEntry* entry = nullptr; // not owned; null in records
    int entryIndex = -1;
    bool ran = false;
    time_t startTime = 0;
    time_t endTime = 0; // a command's is its start
    std::string command;
    Json::Value args;
};

// What the scheduler has the player do. The daemon's is the player itself;
// tests put a player in between that refuses, as a busy one may.
class SchedulerPlayerActions {
public:
    virtual ~SchedulerPlayerActions() = default;
    virtual int GetStatus() = 0;
    virtual int StopNow(int force) = 0;
    virtual int StopGracefully(int force, int afterCurrentLoop) = 0;
    // Non-zero once the playlist started.
    virtual int StartScheduledPlaylist(const std::string& name, int startPosition, int repeat, int scheduleEntry,
                                       int priority, time_t scheduledStart, time_t scheduledStop, int stopMethod) = 0;
    // Player::INSTANCE.
    static SchedulerPlayerActions& DaemonPlayer();
};

// Starts playlists and commands at the times of the schedule file
// (<media>/config/schedule.json) and answers what is scheduled. Playlists
// are started through the player, which also stops them at the end of their
// window; commands run on threads of their own at their exact second.
// Times are the playlist clock's wall time, local dates and clock times the
// process's time zone.
//
// Threads and locks. ScheduleProc and CheckIfShouldBePlayingNow run on the
// main loop; the commands, the documents and the questions come from HTTP,
// command and preset threads, and from playlist command entries that run
// under the player's and the playlist's locks. So the scheduler's lock is
// the innermost of the three: player, then playlist, then scheduler. It is
// never held while the scheduler calls the player (or runs a command): a
// check reads the player's state first, decides under the lock, marks the
// item and only then, unlocked, stops or starts the player, and repeats
// until nothing is left to do. Nothing waits for the main loop. The lock is
// a plain mutex: functions named ...Locked expect it held, the others take
// it, and none of them calls another that takes it.
class Scheduler : public PlaylistSchedule {
public:
    // How far back a pass makes up for seconds it did not see: as far as a
    // wall clock may move apart from the monotonic one before it counts as
    // set.
    static constexpr int CATCH_UP_SECONDS = 5;

    explicit Scheduler(SchedulerPlayerActions& player = SchedulerPlayerActions::DaemonPlayer());
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Once a second at most: reloads when due, then starts what is due.
    // Commands and countdown presets of seconds no pass saw are caught up
    // (up to CATCH_UP_SECONDS back), so a late pass skips none, also across
    // the reload of a new day; none runs or fires twice.
    void ScheduleProc();
    // The wall-clock second at which ScheduleProc next has something to do
    // (a start, a countdown preset, the next day's expansion; the next
    // second while a reload is asked for or a start waits for the player);
    // now, when a due second has come that no pass has handled yet.
    time_t NextDueTime();
    // Milliseconds of the playlist clock until NextDueTime; 0 or less when
    // it has come. The main loop times its wake by it, so that the wake and
    // the scheduler read one clock.
    int64_t UntilDueMS();
    // Lets due playlist starts that already ran run again (all with force,
    // else the interrupted and the repeating ones; never skipIndex's), then
    // starts what is due.
    void CheckIfShouldBePlayingNow(int force = 0, int skipIndex = -1) override;
    // The next ScheduleProc reloads the schedule file.
    void ReloadScheduleFile();
    // Name of the playlist whose window contains now (empty for none); its
    // repeat flag goes to repeat.
    std::string GetPlaylistThatShouldBePlaying(int& repeat) override;
    std::string GetNextPlaylistName();
    std::string GetNextPlaylistStartStr();
    // The scheduler's status document.
    Json::Value GetInfo();
    // The entries and the coming items.
    Json::Value GetSchedule();
    // Stops what plays and starts the next scheduled playlist; false when
    // there is none.
    bool StartNextScheduledItemNow();
    // Shifts the times of items before now + limit by seconds at the next
    // reload.
    void SetTimeDelta(int seconds, int limit);
    std::string GetDayTextFromDayIndex(int index);

    // Blocks until every scheduled command started so far has returned.
    void WaitForCommands();

    // The last second whose commands and countdown presets were handled.
    time_t LastHandledSecond();
    // In a restart's new image: the image before handled the commands and
    // countdown presets of the seconds through `second`, so they are not
    // handled again; the seconds after it that went by during the restart
    // are made up for as after a late pass. Taken at the first pass, and
    // only when it lies within CATCH_UP_SECONDS of the clock then: a wall
    // clock set between the two images makes it a plain start, which skips
    // no second it has not seen handled.
    void ContinueAfterRestart(time_t second);

private:
    using ItemMap = std::map<time_t, std::vector<std::unique_ptr<ScheduledItem>>>;

    // What the scheduler knows of the player when it decides.
    struct PlayerView {
        int status = 0;
        std::string name; // as requested from the player
        bool scheduled = false;
        int repeat = 0;
        int stopMethod = 0;
        int scheduleEntry = -1;
        time_t origStartTime = 0;
        time_t origStopTime = 0;
        time_t startTime = 0;
        time_t stopTime = 0;
        int priority = 0;
        bool forceStopped = false;
        std::string forceStoppedPlaylist;
    };
    // A start of a scheduled playlist, decided under the lock and carried
    // out after it is released.
    struct PlaylistStart {
        enum Kind { NONE, START, STOP_MANUAL_THEN_START, INTERRUPT_THEN_START } kind = NONE;
        ScheduleStopType stopMethod = ScheduleStopType::Graceful; // of the interrupted playlist
        int force = 0;
        std::string name;
        int position = 0;
        // The position is the resume point a restart left: it is used up
        // once the playlist has started, not before.
        bool resumes = false;
        bool repeat = false;
        int entryIndex = -1;
        time_t startTime = 0;
        time_t endTime = 0;
        int stopType = 0;
    };
    struct CommandThreads {
        std::mutex lock;
        std::condition_variable done;
        int running = 0;
    };

    // The user warnings of one load, in the order they were raised. Every
    // warning a load gives goes through Raise, so that what one file can
    // raise is decided in one place.
    class LoadWarnings {
    public:
        // Logs the text at the level (after the prefix) and keeps it; a text
        // raised already this load is neither logged nor kept again.
        void Raise(int level, const std::string& text, const char* logPrefix = "");
        const std::vector<std::string>& Texts() const noexcept { return m_texts; }

    private:
        std::vector<std::string> m_texts;
        std::set<std::string> m_raised;
    };

    static PlayerView ViewPlayer();
    static time_t Now();

    void RegisterCommands();
    // Items that ended before keepFrom are left out; commands from
    // missedFrom up to keepFrom, seconds that went by unhandled, are logged
    // as not run.
    void LoadScheduleFromFileLocked(time_t keepFrom, time_t missedFrom);
    // Warnings for entries that cannot be scheduled go to warnings.
    void AddScheduledItems(ScheduleEntry& entry, int index, LoadWarnings& warnings, time_t keepFrom, time_t missedFrom);
    void ClearScheduledItems();
    // Handles the seconds due by now (HandleDueSecondsLocked), then starts
    // the playlists due.
    void CheckScheduledItems(bool restarted);
    // Reloads, when due, before the seconds up to now are handled, then
    // handles them. now and nowMS are read under the lock: read before it,
    // they may lie before a second that another thread handled meanwhile.
    void HandleDueSecondsLocked(time_t now, int64_t nowMS);
    // Starts the playlists due at now, one by one, through the player.
    void StartDuePlaylists(bool restarted, time_t now);
    // A new day or changed settings ask for a reload, which is done here
    // (and one asked for before). The reload keeps the items of the
    // seconds still to be handled.
    void ReloadWhenDueLocked(time_t now, int64_t nowMS);
    // Forgets the ran-records older than RAN_RECORD_SECONDS.
    void ForgetOldRanItemsLocked(time_t now);
    // The first second that HandleSecondsLocked handles at now: the one
    // after the last handled (at most CATCH_UP_SECONDS back from now), or
    // now after a set clock. Later than now when now was handled already.
    time_t FirstUnhandledSecondLocked(time_t now, int64_t nowMS) const;
    // The first of the seconds that went by since the last handled one by
    // the monotonic clock: a clock set forward skips seconds that did not.
    time_t WentByFromLocked(time_t now, int64_t nowMS) const;
    // Takes the second handed over by ContinueAfterRestart, once.
    void TakeHandedOverSecondLocked(time_t now, int64_t nowMS);
    // Gives up unrun commands of seconds before first; those from wentBy
    // on are logged as not run.
    void GiveUpMissedCommandsLocked(time_t wentBy, time_t first);
    // Runs the commands and triggers the countdown presets of every second
    // from FirstUnhandledSecondLocked through now; commands of seconds
    // before it are not made up for. A second handled already is not
    // handled again.
    void HandleSecondsLocked(time_t now, int64_t nowMS);
    PlaylistStart NextPlaylistStartLocked(const PlayerView& player, bool restarted, time_t now);
    // False when the playing playlist would not stop for the start.
    bool CarryOut(const PlaylistStart& start);
    void StopPlayer(ScheduleStopType how, int force);
    void TriggerCountdownLocked(time_t now);
    ScheduledItem* GetNextScheduledPlaylist();
    std::string NextPlaylistNameLocked();
    std::string NextPlaylistStartStrLocked();
    ScheduledItem* FindPlaylistItem(time_t startTime, int entryIndex);
    void SetItemRan(ScheduledItem* item, bool ran);
    bool SameStart(const ScheduledItem& a, const ScheduledItem& b) const;
    void RunCommand(const ScheduledItem& item);
    void SchedulePrint();
    void DumpScheduledItem(time_t when, const ScheduledItem& item);
    void DumpScheduledItems();
    std::string FormatTime(time_t when);
    // DateFormat and TimeFormat as FormatTime writes them.
    static std::string TimeTextFormat();
    static std::string FormatTime(time_t when, const std::string& format);
    std::string SettingsSignature();

    bool disabled = false;
    std::atomic<bool> loadSchedule{ true };
    int lastLoadDate = 0;
    int timeDelta = 0;
    time_t timeDeltaLimit = 0;
    time_t lastProcTime = 0;
    // The monotonic milliseconds of that pass, to tell a set clock from time
    // slept.
    int64_t lastProcMS = 0;
    SchedulerPlayerActions& m_player;
    std::mutex lock;
    // Held while a schedule document is built; taken before lock, and by
    // nothing else.
    std::mutex documentLock;
    std::vector<ScheduleEntry> entries;
    ItemMap items;
    ItemMap ranItems;
    int m_forcedNextPlaylist = -1;
    // Items the current load has made (bounded, see AddScheduledItems).
    size_t m_itemCount = 0;

    // The settings the expansion reads, as they were at the last load.
    std::string m_loadedSettings;
    // Scheduled command names are checked from the first load after the
    // constructor's: the parts that register commands (plug-ins among them)
    // are made after the scheduler.
    bool m_checkCommands = false;
    // The entries of the last schedule file that could be read: a file
    // damaged later (a typo saved before a reload) does not end the show.
    Json::Value m_lastGoodSchedule;
    // The last second whose commands and countdown presets were handled,
    // and the monotonic milliseconds when it was, to tell a set clock.
    time_t m_secondsDone = 0;
    int64_t m_secondsDoneMS = 0;
    // The last second the image before a restart handled, until the first
    // pass takes it.
    std::optional<time_t> m_handedOverSecond;
    std::shared_ptr<CommandThreads> m_commandThreads;
};

extern Scheduler* scheduler;
