#include "Scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "Commands.h"
#include "ExceptionBoundary.h"
#include "FileWarnings.h"
#include "JsonFieldReader.h"
#include "MainLoopWake.h"
#include "Player.h"
#include "PlayerStatus.h"
#include "PlaylistClock.h"
#include "PlaylistFileProblems.h"
#include "PresetEvents.h"
#include "ScheduleCommands.h"
#include "ThreadScheduling.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "settings.h"

Scheduler* scheduler = nullptr;

namespace {

const char* const START_PLAYLIST = "Start Playlist";

// Stopping a playlist started by hand is tried this often before the
// scheduled start is left for a later pass.
constexpr int STOP_ATTEMPTS = 5;

// Ran-records of playlist starts are kept this long, so that a reload in
// the meantime does not start a playlist again.
constexpr time_t RAN_RECORD_SECONDS = 172800;

// Starts one entry and the whole schedule may expand to. An entry that
// repeats every minute all day starts 1,440 times a day; the schedule is
// expanded again at least once a day, so a little over a day's starts of
// one entry is enough to miss none.
constexpr size_t MAX_ITEMS_PER_ENTRY = 2000;
constexpr size_t MAX_ITEMS_TOTAL = 20000;

// A playlist start is counted down with presets from this many seconds
// before it.
constexpr long COUNTDOWN_SECONDS = 1000;

// How long the warning of a scheduled command that failed at its time
// stays, as that of a preset's command: what failed may change.
constexpr int FAILED_COMMAND_WARNING_SECONDS = 60;

int localDateInt(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// The first second of the local day after the one of `when`.
time_t nextLocalMidnight(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const time_t midnight = mktime(&tm);
    return midnight > when ? midnight : when + 1;
}

// Seconds before a start at which its countdown preset is triggered.
bool countdownAt(long d) {
    return (d > 300 && d % 300 == 0) || (d >= 61 && d <= 300 && d % 60 == 0) || (d >= 11 && d <= 60 && d % 10 == 0) ||
           (d >= 1 && d <= 10);
}

// The largest countdown below `before` seconds (0 when none).
long lastCountdownBelow(long before) {
    const long d = before - 1;
    if (d < 1) {
        return 0;
    }
    const long step = d <= 10 ? 1 : d <= 60 ? 10 : d <= 300 ? 60 : 300;
    return d / step * step;
}

std::string localClockText(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

void logNotRun(const std::string& command, time_t when) {
    LogWarn(VB_SCHEDULE, "Scheduled command '%s' of %s was not run: no pass came in its second\n", command.c_str(),
            localClockText(when).c_str());
}

std::string firstArg(const Json::Value& args) {
    return args.isArray() && !args.empty() ? JsonValueText(args[0]) : std::string();
}

std::string entryPlace(const ScheduleEntry& entry);

// The warning for a scheduled playlist or sequence whose file is missing,
// with the entry and the name meant, as a "Start Playlist" command entry
// has them; empty when it is there.
std::string missingFileWarning(const ScheduleEntry& entry) {
    const std::string file = entry.sequence ? getZUVMediaDir("/sequences/" + entry.playlist)
                                            : getZUVMediaDir("/playlists/" + entry.playlist + ".json");
    if (FileExists(file)) {
        return "";
    }
    std::string meant;
    if (entry.sequence) {
        const std::string other = NameInOtherCase(getZUVMediaDir("/sequences"), entry.playlist);
        meant = other.empty() ? "" : " (did you mean \"" + other + "\"?)";
    } else {
        // What follows the words of the command's warning: the name meant, or
        // the name without its ".json".
        const std::string problem = PlayableNameProblem(entry.playlist);
        const std::string head = "playlist '" + entry.playlist + "' does not exist";
        meant = problem.rfind(head, 0) == 0 ? problem.substr(head.size()) : "";
    }
    return entryPlace(entry) + ": Scheduled " + (entry.sequence ? "Sequence" : "Playlist") + " '" + entry.playlist +
           "' does not exist" + meant;
}

std::string describeEntry(const Json::Value& raw, int position) {
    std::string what;
    if (raw.isObject() && raw["playlist"].isString() && !raw["playlist"].asString().empty()) {
        what = "playlist '" + raw["playlist"].asString() + "'";
    } else if (raw.isObject() && raw["command"].isString() && !raw["command"].asString().empty()) {
        what = "command '" + raw["command"].asString() + "'";
    } else {
        what = "without a playlist or command";
    }
    return "Schedule entry " + std::to_string(position) + " (" + what + ")";
}

// "SunSet", or "SunRise and Dusk": the sun events of the entry's times.
std::string sunEventsOf(const ScheduleEntry& entry) {
    std::string events;
    for (const std::string* t : { &entry.startTimeStr, &entry.endTimeStr }) {
        if (t->find(':') == std::string::npos && *t != events) {
            events += (events.empty() ? "" : " and ") + *t;
        }
    }
    return events;
}

// "Schedule entry 4 (command 'Start Playlist')", as the load names it.
std::string entryPlace(const ScheduleEntry& entry) {
    return "Schedule entry " + std::to_string(entry.fileNumber) + " (" +
           (entry.playlist.empty() ? "command '" + entry.command + "'" : "playlist '" + entry.playlist + "'") + ")";
}

// A start and an end of the same time: a window of no length, in which a
// playlist never plays.
bool startsWhenItEnds(const ScheduleEntry& entry) {
    const bool startsBySun = entry.startTimeStr.find(':') == std::string::npos;
    const bool endsBySun = entry.endTimeStr.find(':') == std::string::npos;
    if (startsBySun || endsBySun) {
        return startsBySun && endsBySun && entry.startTimeStr == entry.endTimeStr &&
               entry.startTimeOffset == entry.endTimeOffset;
    }
    return entry.startHour == entry.endHour && entry.startMinute == entry.endMinute &&
           entry.startSecond == entry.endSecond;
}

std::string describeEntry(const ScheduleEntry& entry) {
    return entry.playlist.empty()
               ? "Scheduled command '" + entry.command + "'"
               : std::string("Scheduled ") + (entry.sequence ? "sequence" : "playlist") + " '" + entry.playlist + "'";
}

// Why an entry that loaded can never do what it was written for, each with
// what to change; none for an entry switched off in so many words. Command
// names are looked up only when every part has registered its commands.
std::vector<std::string> whyItNeverRuns(const Json::Value& raw, const ScheduleEntry& entry, bool checkCommand) {
    std::vector<std::string> why;
    if (raw["enabled"].isNull()) {
        why.push_back("no \"enabled\", so the entry is off; add \"enabled\": 1 to schedule it");
    } else if (!entry.enabled) {
        return why;
    }
    // Dates of a given year compare as they are; with year 0 (every year)
    // a start after the end runs over the new year.
    if (entry.startDateInt >= 10000 && entry.endDateInt >= 10000 && entry.startDateInt > entry.endDateInt) {
        why.push_back("'startDate' '" + entry.startDate + "' lies after 'endDate' '" + entry.endDate +
                      "', so the entry never runs; correct the dates");
    }
    if (!entry.playlist.empty()) {
        const char* what = entry.sequence ? "sequence" : "playlist";
        if (!entry.command.empty()) {
            why.push_back("it names the command '" + entry.command + "' as well, which does not run: the " + what +
                          " does; give the command an entry of its own, with \"playlist\": \"\"");
        }
        if (startsWhenItEnds(entry)) {
            why.push_back("'startTime' equals 'endTime' ('" + entry.startTimeStr + "'), so the " + what +
                          " never plays; set 'endTime' to when it is to stop");
        }
    }
    // Commands sent to the other players may be theirs, and name their
    // playlists.
    if (entry.playlist.empty() && !entry.multisyncCommand && CommandPlaysNamedPlaylist(entry.command)) {
        const std::string problem = PlayableNameProblem(firstArg(entry.args));
        if (!problem.empty()) {
            why.push_back(problem + "; nothing plays at its time");
        }
    }
    // A command sent to the other players may be one of theirs.
    if (checkCommand && entry.playlist.empty() && !entry.command.empty() && !entry.multisyncCommand &&
        !CommandManager::INSTANCE.hasCommand(entry.command)) {
        std::string problem = "unknown command \"" + LogExcerpt(entry.command) + "\"";
        const std::string similar = CommandManager::INSTANCE.SimilarCommandName(entry.command);
        if (!similar.empty()) {
            problem += " (did you mean \"" + similar + "\"?)";
        }
        why.push_back(problem + "; it fails at its time");
    }
    if (checkCommand && entry.playlist.empty() && !entry.multisyncCommand) {
        for (const std::string& problem : CommandManager::INSTANCE.BoolArgumentProblems(entry.command, entry.args)) {
            why.push_back(problem);
        }
    }
    return why;
}

// The playlist file an enabled entry plays: its own, or the one its
// playlist command names (not one sent to the other players, which may be
// theirs); empty for none.
std::string playlistFilePlayed(const ScheduleEntry& entry) {
    if (!entry.enabled) {
        return "";
    }
    if (!entry.playlist.empty()) {
        return entry.sequence ? "" : entry.playlist;
    }
    return !entry.multisyncCommand && CommandPlaysNamedPlaylist(entry.command) ? firstArg(entry.args) : "";
}

} // namespace

ScheduledItem::ScheduledItem(const ScheduledItem* item) :
    priority(item->priority),
    entryIndex(item->entryIndex),
    ran(item->ran),
    startTime(item->startTime),
    endTime(item->endTime),
    command(item->command),
    args(item->args) {
}

namespace {

// The daemon's player.
class PlayerOfTheDaemon : public SchedulerPlayerActions {
public:
    int GetStatus() override { return Player::INSTANCE.GetStatus(); }
    int StopNow(int force) override { return Player::INSTANCE.StopNow(force); }
    int StopGracefully(int force, int afterCurrentLoop) override {
        return Player::INSTANCE.StopGracefully(force, afterCurrentLoop);
    }
    int StartScheduledPlaylist(const std::string& name, int startPosition, int repeat, int scheduleEntry, int priority,
                               time_t scheduledStart, time_t scheduledStop, int stopMethod) override {
        return Player::INSTANCE.StartScheduledPlaylist(name, startPosition, repeat, scheduleEntry, priority,
                                                       scheduledStart, scheduledStop, stopMethod);
    }
};

} // namespace

SchedulerPlayerActions& SchedulerPlayerActions::DaemonPlayer() {
    static PlayerOfTheDaemon player;
    return player;
}

Scheduler::Scheduler(SchedulerPlayerActions& player) :
    m_player(player),
    m_commandThreads(std::make_shared<CommandThreads>()) {
    RegisterCommands();
    ScheduleEntry::LogSunFallbackAgain();
    disabled = getSettingInt("DisableScheduler") == 1;
    if (disabled && getZUVmode() == PLAYER_MODE) {
        WarningHolder::AddWarning("ZUV Scheduler is disabled");
        LogWarn(VB_SCHEDULE, "Scheduler is disabled!\n");
    }
    lastProcTime = Now();
    lastProcMS = PlaylistClock::NowMS();
    // Nothing of this second has been handled yet.
    m_secondsDone = lastProcTime - 1;
    m_secondsDoneMS = lastProcMS;
    {
        std::lock_guard<std::mutex> guard(lock);
        LoadScheduleFromFileLocked(lastProcTime, lastProcTime);
        m_checkCommands = true;
    }
    // Loaded before the rest of the daemon was up; the first pass loads
    // again.
    loadSchedule = true;
}

Scheduler::~Scheduler() {
    if (ThePlaylistSchedule() == this) {
        SetPlaylistSchedule(nullptr);
    }
    WaitForCommands();
}

time_t Scheduler::Now() {
    return PlaylistClock::NowSeconds();
}

void Scheduler::RegisterCommands() {
    CommandManager::INSTANCE.addCommand(std::make_unique<StartNextItemCommand>(this));
    CommandManager::INSTANCE.addCommand(std::make_unique<ExtendScheduleCommand>(this));
}

Scheduler::PlayerView Scheduler::ViewPlayer() {
    Player& p = Player::INSTANCE;
    PlayerView v;
    v.status = p.GetStatus();
    v.name = p.GetRequestedName();
    v.scheduled = p.WasScheduled();
    v.repeat = p.GetRepeat();
    v.stopMethod = p.GetStopMethod();
    v.scheduleEntry = p.GetScheduleEntry();
    v.origStartTime = p.GetOrigStartTime();
    v.origStopTime = p.GetOrigStopTime();
    v.startTime = p.GetStartTime();
    v.stopTime = p.GetStopTime();
    v.priority = p.GetPriority();
    v.forceStopped = p.WasForceStopped();
    v.forceStoppedPlaylist = p.GetForceStoppedPlaylist();
    return v;
}

std::string Scheduler::SettingsSignature() {
    return getSetting("ScheduleDistance") + "|" + getSetting("Latitude") + "|" + getSetting("Longitude");
}

// ---------------------------------------------------------------- loading

void Scheduler::LoadScheduleFromFileLocked(time_t keepFrom, time_t missedFrom) {
    const std::string path = getZUVMediaDir("/config/schedule.json");
    LogDebug(VB_SCHEDULE, "Loading Schedule from %s\n", path.c_str());
    loadSchedule = false;

    lastLoadDate = localDateInt(Now());
    m_loadedSettings = SettingsSignature();
    entries.clear();
    ClearScheduledItems();
    m_itemCount = 0;

    LoadWarnings warnings;
    std::string text;
    FileReadFailure failure;
    // A file that is there but cannot be read (no regular file, say) is no
    // empty schedule.
    const bool unreadable = FileExists(path) && !ReadFileContents(path, text, &failure, kLargestJsonDocument);
    std::string content = text;
    TrimWhiteSpace(content);
    Json::Value root(Json::arrayValue);
    if (!content.empty() || unreadable) {
        // Parsed as written, so that the place of an error is the file's.
        JsonLoad load = unreadable ? JsonLoad() : ParseJson(text);
        std::string problem;
        if (unreadable) {
            problem = "Schedule file " + path + " " + failure.Reason();
        } else if (!load.ok) {
            problem = load.Describe("Schedule file " + path);
        } else if (!load.value.isArray()) {
            problem = "Schedule file " + path + " does not hold a list of entries";
        } else {
            root = std::move(load.value);
        }
        if (!problem.empty()) {
            problem += m_lastGoodSchedule.isArray() ? "; the last good schedule stays" : "; nothing is scheduled";
            warnings.Raise(LOG_ERR, problem);
            root = m_lastGoodSchedule.isArray() ? m_lastGoodSchedule : Json::Value(Json::arrayValue);
        } else {
            m_lastGoodSchedule = root;
        }
    } else {
        // A missing or empty file is an empty schedule on purpose.
        m_lastGoodSchedule = root;
    }

    if (root.isArray()) {
        for (Json::ArrayIndex i = 0; i < root.size(); i++) {
            Json::Value& raw = root[i];
            ScheduleEntry entry;
            entry.fileNumber = (int)i + 1;
            std::string problem;
            if (!entry.LoadFromJson(raw)) {
                problem = entry.LoadError();
            } else if (entry.enabled && !entry.playlist.empty()) {
                std::string missing = missingFileWarning(entry);
                if (!missing.empty()) {
                    warnings.Raise(LOG_ERR, missing, "ERROR: ");
                    continue;
                }
            }
            bool defaultPlace = false;
            if (problem.empty() && entry.enabled && entry.UsesSunTimes()) {
                double lat = 0;
                double lon = 0;
                ScheduleCoordinates(lat, lon, problem, &defaultPlace);
            }
            if (!problem.empty()) {
                warnings.Raise(LOG_WARN, describeEntry(raw, (int)i + 1) + " skipped: " + problem);
                continue;
            }
            // Coordinates the settings refused are named there, once.
            if (defaultPlace && !ScheduleCoordinatesRefused()) {
                // Still scheduled, by another place's sun: said once a load,
                // beside the log's line of a start or reload.
                const std::string events = sunEventsOf(entry);
                warnings.Raise(LOG_WARN, describeEntry(raw, (int)i + 1) + ": " + events +
                                             (events.find(" and ") == std::string::npos ? " is" : " are") +
                                             " worked out for a built-in place, not this one: fill in the settings "
                                             "Latitude and Longitude");
            }
            for (const std::string& why : whyItNeverRuns(raw, entry, m_checkCommands)) {
                warnings.Raise(LOG_WARN, describeEntry(raw, (int)i + 1) + ": " + why);
            }
            entries.push_back(std::move(entry));
        }
    }

    // A playlist that names a file that is not there, or an entry type that
    // does not exist, is found now, not at show time, also when a command
    // starts it. Each playlist is read once a load.
    std::set<std::string> checked;
    for (const ScheduleEntry& entry : entries) {
        const std::string played = playlistFilePlayed(entry);
        if (played.empty() || !checked.insert(played).second) {
            continue;
        }
        for (const std::string& warning : ScheduledPlaylistWarnings(played)) {
            warnings.Raise(LOG_WARN, warning);
        }
    }

    for (size_t i = 0; i < entries.size(); i++) {
        AddScheduledItems(entries[i], (int)i, warnings, keepFrom, missedFrom);
    }
    {
        // The file's warnings count against its bound as one reading, which
        // withdraws those of the last load that this one no longer raises.
        FileWarnings reading(path);
        for (const std::string& warning : warnings.Texts()) {
            WarningHolder::AddWarning(warning);
        }
    }

    SchedulePrint();
    if (WillLog(LOG_EXCESS, VB_SCHEDULE)) {
        DumpScheduledItems();
    }
}

void Scheduler::LoadWarnings::Raise(int level, const std::string& text, const char* logPrefix) {
    if (!m_raised.insert(text).second) {
        return;
    }
    LogMaybe(level, VB_SCHEDULE, "%s%s\n", logPrefix, text.c_str());
    m_texts.push_back(text);
}

void Scheduler::ClearScheduledItems() {
    items.clear();
}

void Scheduler::AddScheduledItems(ScheduleEntry& entry, int index, LoadWarnings& warnings, time_t keepFrom,
                                  time_t missedFrom) {
    if (!entry.enabled) {
        return;
    }
    if (!entry.playlist.empty()) {
        std::string missing = missingFileWarning(entry);
        if (!missing.empty()) {
            warnings.Raise(LOG_ERR, missing, "ERROR: ");
            entry.enabled = false;
            return;
        }
    }

    const int distance = getSettingInt("ScheduleDistance");
    const int mask = ScheduleDayMask(entry.dayIndex);
    const time_t now = Now();
    struct tm today;
    localtime_r(&now, &today);
    const int weekday = today.tm_wday;

    entry.startEndTimes.clear();
    // Days are expanded in time order: once the entry has its fill, later
    // days are not worked out at all.
    size_t ahead = 0; // pairs that are kept
    auto expand = [&](int offset, time_t startsBefore) {
        if (ahead >= MAX_ITEMS_PER_ENTRY) {
            return;
        }
        const size_t from = entry.startEndTimes.size();
        entry.pushStartEndTimes(offset, timeDelta, timeDeltaLimit, missedFrom);
        auto& pairs = entry.startEndTimes;
        pairs.erase(std::remove_if(pairs.begin() + (std::ptrdiff_t)from, pairs.end(),
                                   [&](const auto& pair) { return pair.first >= startsBefore; }),
                    pairs.end());
        for (size_t i = from; i < pairs.size(); i++) {
            ahead += pairs[i].second >= keepFrom ? 1 : 0;
        }
    };
    const time_t always = std::numeric_limits<time_t>::max();
    int lastDay = 0;            // the last day offset the distance reaches
    bool tomorrowIsOne = false; // the day after today is one of the entry's
    if (entry.dayIndex == SCHEDULE_ODD_DAYS || entry.dayIndex == SCHEDULE_EVEN_DAYS) {
        const int wanted = entry.dayIndex == SCHEDULE_ODD_DAYS ? 1 : 0;
        const int parity = ((ScheduleDayNumber(now) % 2) + 2) % 2;
        // As far ahead as the week expansion below reaches.
        lastDay = distance + 6;
        tomorrowIsOne = parity != wanted;
        if (parity == wanted) {
            for (int offset = weekday; offset <= lastDay; offset += 2) {
                expand(offset, always);
            }
        } else {
            expand(weekday - 1, always);
            for (int offset = weekday + 1; offset <= lastDay; offset += 2) {
                expand(offset, always);
            }
        }
    } else {
        // A Saturday window may still run into this Sunday.
        if (weekday == 0 && (mask & ScheduleDayBit(6))) {
            expand(-1, always);
        }
        for (int week = 0; week <= distance; week += 7) {
            for (int day = 0; day < 7; day++) {
                if (mask & ScheduleDayBit(day)) {
                    expand(week + day, always);
                }
            }
            lastDay = week + 6;
        }
        tomorrowIsOne = (mask & ScheduleDayBit((weekday + 1) % 7)) != 0;
    }
    // The days beyond the distance are expanded by the load at the midnight
    // that begins them. When that is tonight (a distance below a week, on
    // Saturday), it would come after the countdown presets of a start early
    // tomorrow: the starts whose countdown begins before midnight are taken
    // now.
    if (lastDay <= weekday && tomorrowIsOne) {
        expand(weekday + 1, nextLocalMidnight(now) + COUNTDOWN_SECONDS);
    }

    // Commands too: a reload in the second a command ran must not run it
    // again.
    auto ranBefore = [&](const ScheduledItem& item) {
        auto records = ranItems.find(item.startTime);
        if (records != ranItems.end()) {
            for (const auto& r : records->second) {
                if (r->ran && SameStart(*r, item)) {
                    return true;
                }
            }
        }
        return false;
    };
    size_t added = 0;
    for (const auto& [start, end] : entry.startEndTimes) {
        if (!DateInRange(start, entry.startDateInt, entry.endDateInt)) {
            continue;
        }
        // A repeat that ended already would only be marked as run; it must
        // not take the place of one to come. A command of a second that
        // went by unhandled while the schedule was being replaced is said
        // to be lost, as one of the items replaced is.
        if (end < keepFrom) {
            if (entry.playlist.empty() && start >= missedFrom && !disabled) {
                ScheduledItem missed;
                missed.priority = missed.entryIndex = index;
                missed.startTime = missed.endTime = start;
                missed.command = entry.command;
                missed.args = entry.args;
                if (!ranBefore(missed)) {
                    logNotRun(missed.command, start);
                    SetItemRan(&missed, true);
                }
            }
            continue;
        }
        std::string full;
        if (added == MAX_ITEMS_PER_ENTRY) {
            full = describeEntry(entry) + " starts more than " + std::to_string(MAX_ITEMS_PER_ENTRY) +
                   " times ahead; only the first " + std::to_string(MAX_ITEMS_PER_ENTRY) +
                   " are scheduled until the next reload";
        } else if (m_itemCount == MAX_ITEMS_TOTAL) {
            full = "The schedule holds more than " + std::to_string(MAX_ITEMS_TOTAL) + " starts; " +
                   describeEntry(entry) + " and the entries after it are not scheduled in full";
        }
        if (!full.empty()) {
            warnings.Raise(LOG_WARN, full);
            break;
        }
        added++;
        m_itemCount++;
        auto item = std::make_unique<ScheduledItem>();
        item->priority = index;
        item->entryIndex = index;
        item->entry = &entry;
        item->startTime = start;
        if (entry.playlist.empty()) {
            item->command = entry.command;
            item->args = entry.args;
            item->endTime = start;
        } else {
            item->command = START_PLAYLIST;
            item->args = Json::Value(Json::arrayValue);
            item->args.append(entry.playlist);
            item->args.append(entry.repeat ? "true" : "false");
            item->args.append("false");
            item->endTime = end;
        }
        if (ranBefore(*item)) {
            item->ran = true;
            LogDebug(VB_SCHEDULE, "Marking playlist item as already ran:\n");
            DumpScheduledItem(start, *item);
        }
        items[start].push_back(std::move(item));
    }
}

bool Scheduler::SameStart(const ScheduledItem& a, const ScheduledItem& b) const {
    if (a.command != b.command || a.startTime != b.startTime || a.endTime != b.endTime) {
        return false;
    }
    size_t na = a.args.isArray() ? a.args.size() : 0;
    size_t nb = b.args.isArray() ? b.args.size() : 0;
    if (na != nb) {
        return false;
    }
    return na == 0 || firstArg(a.args) == firstArg(b.args);
}

void Scheduler::SetItemRan(ScheduledItem* item, bool ran) {
    item->ran = ran;
    auto& records = ranItems[item->startTime];
    bool found = false;
    for (auto& r : records) {
        if (SameStart(*r, *item)) {
            r->ran = ran;
            found = true;
        }
    }
    if (!found) {
        records.push_back(std::make_unique<ScheduledItem>(item));
    }
}

// ---------------------------------------------------------------- running

void Scheduler::ReloadScheduleFile() {
    ScheduleEntry::LogSunFallbackAgain();
    loadSchedule = true;
    // A main loop at rest sleeps until the schedule is next due.
    MainLoopWake::Wake();
}

void Scheduler::SetTimeDelta(int seconds, int limit) {
    {
        std::lock_guard<std::mutex> guard(lock);
        timeDelta += seconds;
        timeDeltaLimit = Now() + limit;
        loadSchedule = true;
    }
    MainLoopWake::Wake();
}

time_t Scheduler::NextDueTime() {
    std::lock_guard<std::mutex> guard(lock);
    const time_t now = Now();
    if (loadSchedule || SettingsSignature() != m_loadedSettings) {
        return now + 1;
    }
    // A new day expands the entries again.
    time_t due = nextLocalMidnight(now);
    if (disabled) {
        return due;
    }
    // The first start after the last handled second, or the countdown
    // before it: counted from that second, not from now, so that a second
    // the clock ticked into after the last pass is not planned past.
    auto next = items.upper_bound(m_secondsDone);
    if (next != items.end()) {
        const long countdown = lastCountdownBelow((long)(next->first - m_secondsDone));
        const time_t at = countdown > 0 ? next->first - countdown : next->first;
        if (at <= now) {
            return now;
        }
        due = std::min(due, at);
    }
    for (const auto& [start, list] : items) {
        if (start > now) {
            break;
        }
        // A start the player has not taken yet (it was stopping or paused,
        // or would not stop): looked at again every second, as before.
        for (const auto& item : list) {
            if (!item->ran) {
                return now + 1;
            }
        }
    }
    return due;
}

int64_t Scheduler::UntilDueMS() {
    const time_t due = NextDueTime();
    return (int64_t)due * 1000 - PlaylistClock::NowWallMS();
}

void Scheduler::ScheduleProc() {
    time_t now = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Read under the lock: a time read before it may lie before a
        // second that another thread's check handled meanwhile.
        now = Now();
        const int64_t nowMS = PlaylistClock::NowMS();
        if (now == lastProcTime && m_secondsDone >= now) {
            return;
        }
        // The wall clock was set when it moved more than 5 s apart from the
        // monotonic clock since the last pass: the main loop may sleep for
        // many seconds between passes.
        const int64_t expected = (int64_t)lastProcTime * 1000 + (nowMS - lastProcMS);
        const bool clockSet = std::llabs((int64_t)now * 1000 - expected) > (int64_t)CATCH_UP_SECONDS * 1000;
        lastProcTime = now;
        lastProcMS = nowMS;
        if (clockSet) {
            loadSchedule = true;
            ForgetOldRanItemsLocked(now);
        }
        HandleDueSecondsLocked(now, nowMS);
    }
    StartDuePlaylists(false, now);
}

void Scheduler::CheckIfShouldBePlayingNow(int force, int skipIndex) {
    if (disabled) {
        return;
    }
    LogDebug(VB_SCHEDULE, "CheckIfShouldBePlayingNow(%d, %d)\n", force, skipIndex);
    // Forced, a user asks for what should be playing: an earlier stop by
    // hand no longer holds it back.
    if (force) {
        Player::INSTANCE.ClearForceStopped();
    }
    const PlayerView player = ViewPlayer();
    {
        std::lock_guard<std::mutex> guard(lock);
        const time_t now = Now();
        // Due starts are looked for among the items of the day that has
        // come, not among those its reload replaces.
        ReloadWhenDueLocked(now, PlaylistClock::NowMS());
        for (auto& [start, list] : items) {
            if (start > now) {
                break;
            }
            LogExcess(VB_SCHEDULE, "Checking scheduled items:\n");
            for (auto& item : list) {
                if (WillLog(LOG_EXCESS, VB_SCHEDULE)) {
                    DumpScheduledItem(start, *item);
                }
                if (!item->StartsPlaylist()) {
                    continue;
                }
                if (item->endTime <= now) {
                    LogExcess(VB_SCHEDULE, "End time is in the past, skipping item\n");
                    continue;
                }
                const ScheduleEntry& entry = entries[item->entryIndex];
                if (player.status != PLAYER_IDLE && player.name == entry.playlist) {
                    continue;
                }
                if (item->entryIndex == m_forcedNextPlaylist) {
                    LogExcess(VB_SCHEDULE, "This item entry index == m_forcedNextPlaylist\n");
                }
                if (item->entryIndex != skipIndex &&
                    (force || item->entryIndex == m_forcedNextPlaylist || entry.repeat)) {
                    SetItemRan(item.get(), false);
                    LogExcess(VB_SCHEDULE, "Item run status reset\n");
                }
            }
        }
    }
    LogDebug(VB_SCHEDULE, "Done checking list, proceeding to call CheckScheduledItems()\n");
    CheckScheduledItems(getSettingInt("restarted") == 1);
}

void Scheduler::CheckScheduledItems(bool restarted) {
    time_t now = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        now = Now();
        HandleDueSecondsLocked(now, PlaylistClock::NowMS());
    }
    StartDuePlaylists(restarted, now);
}

void Scheduler::HandleDueSecondsLocked(time_t now, int64_t nowMS) {
    ReloadWhenDueLocked(now, nowMS);
    HandleSecondsLocked(now, nowMS);
}

void Scheduler::StartDuePlaylists(bool restarted, time_t now) {
    if (disabled) {
        return;
    }
    // Every start marks its item, so the loop ends; the bound only keeps a
    // player that refuses every start from holding the main loop.
    for (int pass = 0; pass < 64; pass++) {
        const PlayerView player = ViewPlayer();
        PlaylistStart start;
        {
            std::lock_guard<std::mutex> guard(lock);
            start = NextPlaylistStartLocked(player, restarted, now);
        }
        // A player that would not stop is left to the next pass.
        if (start.kind == PlaylistStart::NONE || !CarryOut(start)) {
            break;
        }
    }
}

void Scheduler::ReloadWhenDueLocked(time_t now, int64_t nowMS) {
    // Before the seconds to handle are worked out, and before the reload
    // that keeps the items of those seconds.
    TakeHandedOverSecondLocked(now, nowMS);
    if (localDateInt(now) != lastLoadDate || SettingsSignature() != m_loadedSettings) {
        loadSchedule = true;
        ForgetOldRanItemsLocked(now);
    }
    if (!loadSchedule) {
        return;
    }
    // The seconds this pass comes late for are handled after the reload,
    // against the items due in them: a week loaded on Saturday ends at
    // midnight, and the new one holds Sunday's first seconds. What the
    // items being replaced still owe from before those seconds is given up
    // first.
    const time_t first = FirstUnhandledSecondLocked(now, nowMS);
    const time_t wentBy = WentByFromLocked(now, nowMS);
    GiveUpMissedCommandsLocked(wentBy, first);
    const time_t keepFrom = std::min(first, now);
    LoadScheduleFromFileLocked(keepFrom, std::min(wentBy, keepFrom));
}

void Scheduler::ForgetOldRanItemsLocked(time_t now) {
    for (auto it = ranItems.begin(); it != ranItems.end() && it->first < now - RAN_RECORD_SECONDS;) {
        it = ranItems.erase(it);
    }
}

time_t Scheduler::FirstUnhandledSecondLocked(time_t now, int64_t nowMS) const {
    const int64_t expected = (int64_t)m_secondsDone * 1000 + (nowMS - m_secondsDoneMS);
    if (std::llabs((int64_t)now * 1000 - expected) > (int64_t)CATCH_UP_SECONDS * 1000) {
        return now;
    }
    // A clock stepped back a little sees seconds again that were handled.
    return std::max<time_t>(m_secondsDone + 1, now - CATCH_UP_SECONDS);
}

time_t Scheduler::LastHandledSecond() {
    std::lock_guard<std::mutex> guard(lock);
    return m_secondsDone;
}

void Scheduler::ContinueAfterRestart(time_t second) {
    std::lock_guard<std::mutex> guard(lock);
    m_handedOverSecond = second;
}

void Scheduler::TakeHandedOverSecondLocked(time_t now, int64_t nowMS) {
    if (!m_handedOverSecond) {
        return;
    }
    const time_t second = *m_handedOverSecond;
    m_handedOverSecond.reset();
    // Judged by the wall clock alone, as the two images read it: only a
    // second near now can be one that went by just before. One further off
    // says that the clock was set between them, and would otherwise hold
    // back seconds nobody handled.
    if (second < now - CATCH_UP_SECONDS || second > now + CATCH_UP_SECONDS) {
        LogInfo(VB_SCHEDULE,
                "Restarted: the second handled last before the restart, %s, is too far from now (%s); "
                "the clock was set\n",
                localClockText(second).c_str(), localClockText(now).c_str());
        return;
    }
    LogDebug(VB_SCHEDULE, "Restarted: the seconds through %s were handled before the restart\n",
             localClockText(second).c_str());
    // As if handled at this moment by the clock's own count: the restart
    // took the time between.
    m_secondsDone = second;
    m_secondsDoneMS = nowMS - (int64_t)(now - second) * 1000;
    // Recorded as run, so that no reload takes them up again.
    for (auto it = items.begin(); it != items.end() && it->first <= second; ++it) {
        for (auto& item : it->second) {
            if (!item->ran && !item->StartsPlaylist()) {
                SetItemRan(item.get(), true);
            }
        }
    }
}

time_t Scheduler::WentByFromLocked(time_t now, int64_t nowMS) const {
    return std::max<time_t>(m_secondsDone + 1, now - (time_t)((nowMS - m_secondsDoneMS) / 1000));
}

void Scheduler::GiveUpMissedCommandsLocked(time_t wentBy, time_t first) {
    if (disabled) {
        return;
    }
    // A command runs in its second; one whose second has gone by unseen
    // further back is not made up for.
    for (auto it = items.begin(); it != items.end() && it->first < first; ++it) {
        for (auto& item : it->second) {
            if (!item->ran && !item->StartsPlaylist()) {
                if (it->first >= wentBy) {
                    logNotRun(item->command, it->first);
                } else {
                    LogDebug(VB_SCHEDULE, "Scheduled command '%s' of %s skipped: the clock was set past it\n",
                             item->command.c_str(), localClockText(it->first).c_str());
                }
                SetItemRan(item.get(), true);
            }
        }
    }
}

void Scheduler::HandleSecondsLocked(time_t now, int64_t nowMS) {
    const time_t first = FirstUnhandledSecondLocked(now, nowMS);
    if (now < first) {
        return;
    }
    const time_t wentBy = WentByFromLocked(now, nowMS);
    m_secondsDone = now;
    m_secondsDoneMS = nowMS;
    if (disabled) {
        return;
    }
    GiveUpMissedCommandsLocked(wentBy, first);
    for (time_t second = first; second <= now; second++) {
        auto it = items.find(second);
        if (it != items.end()) {
            for (auto& item : it->second) {
                if (!item->ran && !item->StartsPlaylist()) {
                    LogDebug(VB_SCHEDULE, "Running scheduled item:\n");
                    DumpScheduledItem(second, *item);
                    RunCommand(*item);
                    SetItemRan(item.get(), true);
                }
            }
        }
        TriggerCountdownLocked(second);
    }
}

Scheduler::PlaylistStart Scheduler::NextPlaylistStartLocked(const PlayerView& player, bool restarted, time_t now) {
    PlaylistStart result;
    for (auto& [start, list] : items) {
        if (start > now) {
            break;
        }
        for (auto& itemPtr : list) {
            ScheduledItem* item = itemPtr.get();
            if (item->ran) {
                continue;
            }
            // Commands are handled second by second (HandleSecondsLocked),
            // "Start Playlist" among them.
            if (!item->StartsPlaylist()) {
                continue;
            }
            const ScheduleEntry& entry = entries[item->entryIndex];

            LogDebug(VB_SCHEDULE, "Checking scheduled 'Start Playlist'\n");
            DumpScheduledItem(start, *item);
            if (item->endTime <= now) {
                SetItemRan(item, true);
                continue;
            }
            // A playlist the user stopped is not restarted in its window.
            if (player.forceStopped && item->startTime == player.origStartTime &&
                player.forceStoppedPlaylist == entry.playlist) {
                SetItemRan(item, true);
                continue;
            }
            if (player.status == PLAYER_PLAYING) {
                if (player.name == entry.playlist && player.scheduled && (player.repeat != 0) == entry.repeat &&
                    (item->endTime == player.origStopTime || item->endTime == player.stopTime) &&
                    player.stopMethod == entry.stopType) {
                    SetItemRan(item, true);
                    continue;
                }
                if (!player.scheduled) {
                    result.kind = PlaylistStart::STOP_MANUAL_THEN_START;
                } else if (item->priority >= player.priority) {
                    continue;
                } else {
                    auto interrupted = items.find(player.origStartTime);
                    if (interrupted != items.end()) {
                        for (auto& other : interrupted->second) {
                            if (other->StartsPlaylist() && entries[other->entryIndex].playlist == player.name) {
                                SetItemRan(other.get(), false);
                                m_forcedNextPlaylist = other->entryIndex;
                            }
                        }
                    }
                    result.kind = PlaylistStart::INTERRUPT_THEN_START;
                    result.stopMethod = ScheduleStopOf(player.stopMethod);
                    result.force = player.stopTime < player.origStopTime ? 1 : 0;
                }
            } else if (player.status != PLAYER_IDLE) {
                // Stopping or paused: the next pass sees it settled.
                continue;
            } else {
                result.kind = PlaylistStart::START;
            }

            LogDebug(VB_SCHEDULE, "Starting Scheduled Playlist:\n");
            DumpScheduledItem(start, *item);
            result.position = 0;
            if (restarted && getSetting("resumePlaylist") == entry.playlist) {
                result.position = getSettingInt("resumePosition");
                result.resumes = true;
            }
            result.name = entry.playlist;
            result.repeat = entry.repeat;
            result.entryIndex = item->entryIndex;
            result.startTime = item->startTime;
            result.endTime = item->endTime;
            result.stopType = entry.stopType;
            SetItemRan(item, true);
            return result;
        }
    }
    return result;
}

void Scheduler::StopPlayer(ScheduleStopType how, int force) {
    switch (how) {
    case ScheduleStopType::Graceful:
        m_player.StopGracefully(force, 0);
        break;
    case ScheduleStopType::GracefulAfterLoop:
        m_player.StopGracefully(force, 1);
        break;
    case ScheduleStopType::Hard:
        m_player.StopNow(force);
        break;
    }
}

bool Scheduler::CarryOut(const PlaylistStart& start) {
    if (start.kind == PlaylistStart::STOP_MANUAL_THEN_START) {
        int attempts = 0;
        while (m_player.GetStatus() != PLAYER_IDLE && attempts < STOP_ATTEMPTS) {
            if (attempts > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            m_player.StopNow(1);
            attempts++;
        }
        if (m_player.GetStatus() != PLAYER_IDLE) {
            LogErr(VB_SCHEDULE,
                   "The playing playlist did not stop after %d attempts; scheduled playlist '%s' is left for a "
                   "later pass\n",
                   attempts, start.name.c_str());
            std::lock_guard<std::mutex> guard(lock);
            if (ScheduledItem* item = FindPlaylistItem(start.startTime, start.entryIndex)) {
                SetItemRan(item, false);
            }
            return false;
        }
    } else if (start.kind == PlaylistStart::INTERRUPT_THEN_START) {
        StopPlayer(start.stopMethod, start.force);
    }
    if (!m_player.StartScheduledPlaylist(start.name, start.position, start.repeat ? 1 : 0, start.entryIndex,
                                         start.entryIndex, start.startTime, start.endTime, start.stopType)) {
        LogWarn(VB_SCHEDULE, "Scheduled playlist '%s' did not start\n", start.name.c_str());
        return true;
    }
    // The resume point is used up only now that the playlist plays from it.
    if (start.resumes) {
        SetSetting("resumePlaylist", "");
        SetSetting("resumePosition", 0);
    }
    return true;
}

ScheduledItem* Scheduler::FindPlaylistItem(time_t startTime, int entryIndex) {
    auto it = items.find(startTime);
    if (it == items.end()) {
        return nullptr;
    }
    for (auto& item : it->second) {
        if (item->entryIndex == entryIndex && item->StartsPlaylist()) {
            return item.get();
        }
    }
    return nullptr;
}

void Scheduler::TriggerCountdownLocked(time_t now) {
    auto next = items.upper_bound(now);
    if (next == items.end()) {
        return;
    }
    const long d = (long)(next->first - now);
    if (!countdownAt(d)) {
        return;
    }
    LogDebug(VB_SCHEDULE, "Scheduled Item%s running in %d second%s:\n", next->second.size() > 1 ? "s" : "", (int)d,
             d == 1 ? "" : "s");
    for (const auto& item : next->second) {
        if (item->command == START_PLAYLIST && d < COUNTDOWN_SECONDS) {
            char name[64];
            snprintf(name, sizeof(name), "%s%03d", PresetEvent::COUNTDOWN_PREFIX, (int)d);
            CommandManager::INSTANCE.TriggerPreset(name, { { "PLAYLIST_NAME", entries[item->entryIndex].playlist } });
        }
        DumpScheduledItem(next->first, *item);
    }
}

void Scheduler::RunCommand(const ScheduledItem& item) {
    const ScheduleEntry& entry = entries[item.entryIndex];
    Json::Value cmd(Json::objectValue);
    cmd["command"] = item.command;
    cmd["args"] = item.args;
    cmd["multisyncCommand"] = entry.multisyncCommand;
    cmd["multisyncHosts"] = entry.multisyncHosts;
    // Named as the load names the entry: a failure at its time (a playlist
    // that is not there) is no success.
    const std::string failed = entryPlace(entry) + " failed at " + localClockText(item.startTime) + ": ";

    // The thread shares the counter, not the scheduler: it may end after
    // the scheduler's last wait only if nobody waited.
    std::shared_ptr<CommandThreads> threads = m_commandThreads;
    {
        std::lock_guard<std::mutex> g(threads->lock);
        threads->running++;
    }
    auto finished = [threads] {
        std::lock_guard<std::mutex> g(threads->lock);
        threads->running--;
        threads->done.notify_all();
    };
    try {
        StartOrdinaryThread([cmd, finished, failed] {
            SetThreadName("ZUV-RunCmd");
            CatchAndLog(VB_SCHEDULE, "Scheduled command failed", [&] {
                std::unique_ptr<Command::Result> result = CommandManager::INSTANCE.run(cmd);
                // A result whose work goes on has done what it can.
                if (result && result->isDone() && result->isError()) {
                    const std::string text = failed + LogExcerpt(result->get());
                    LogWarn(VB_SCHEDULE, "%s\n", text.c_str());
                    WarningHolder::AddWarningTimeout(text, FAILED_COMMAND_WARNING_SECONDS);
                }
            });
            finished();
        }).detach();
    } catch (const std::system_error& e) {
        LogErr(VB_SCHEDULE, "Could not start a thread for the scheduled command '%s': %s\n", item.command.c_str(),
               e.what());
        finished();
    }
}

void Scheduler::WaitForCommands() {
    std::unique_lock<std::mutex> g(m_commandThreads->lock);
    if (m_commandThreads->running > 0) {
        LogInfo(VB_SCHEDULE, "Waiting for %d scheduled command%s to finish\n", m_commandThreads->running,
                m_commandThreads->running == 1 ? "" : "s");
    }
    m_commandThreads->done.wait(g, [this] { return m_commandThreads->running == 0; });
}

bool Scheduler::StartNextScheduledItemNow() {
    std::string name;
    bool repeat = false;
    int entryIndex = -1;
    time_t end = 0;
    int stopType = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        ScheduledItem* item = GetNextScheduledPlaylist();
        if (!item) {
            return false;
        }
        const ScheduleEntry& entry = entries[item->entryIndex];
        name = entry.playlist;
        repeat = entry.repeat;
        entryIndex = item->entryIndex;
        end = item->endTime;
        stopType = entry.stopType;
        LogDebug(VB_SCHEDULE, "Force-Starting next scheduled playlist now:\n");
        DumpScheduledItem(item->startTime, *item);
    }
    if (m_player.GetStatus() != PLAYER_IDLE) {
        LogDebug(VB_SCHEDULE, "Force-Stopping running playlist\n");
        m_player.StopNow(1);
    }
    m_player.StartScheduledPlaylist(name, 0, repeat ? 1 : 0, entryIndex, entryIndex, Now(), end, stopType);
    return true;
}

// ---------------------------------------------------------------- questions

ScheduledItem* Scheduler::GetNextScheduledPlaylist() {
    for (auto& [start, list] : items) {
        for (auto& item : list) {
            if (item->StartsPlaylist() && !item->ran) {
                return item.get();
            }
        }
    }
    return nullptr;
}

std::string Scheduler::GetPlaylistThatShouldBePlaying(int& repeat) {
    repeat = 0;
    if (disabled) {
        return "";
    }
    const time_t now = Now();
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [start, list] : items) {
        if (start > now) {
            break;
        }
        for (auto& item : list) {
            if (item->StartsPlaylist() && now < item->endTime) {
                const ScheduleEntry& entry = entries[item->entryIndex];
                repeat = entry.repeat ? 1 : 0;
                return entry.playlist;
            }
        }
    }
    return "";
}

std::string Scheduler::GetNextPlaylistName() {
    std::lock_guard<std::mutex> guard(lock);
    return NextPlaylistNameLocked();
}

std::string Scheduler::NextPlaylistNameLocked() {
    if (disabled) {
        return "Scheduler is disabled.";
    }
    ScheduledItem* item = GetNextScheduledPlaylist();
    return item ? entries[item->entryIndex].playlist : "No playlist scheduled.";
}

std::string Scheduler::GetNextPlaylistStartStr() {
    std::lock_guard<std::mutex> guard(lock);
    return NextPlaylistStartStrLocked();
}

std::string Scheduler::NextPlaylistStartStrLocked() {
    if (disabled) {
        return "";
    }
    ScheduledItem* item = GetNextScheduledPlaylist();
    if (!item) {
        return "";
    }
    return FormatTime(item->startTime) + " - (" + ScheduleDayText(entries[item->entryIndex].dayIndex) + ")";
}

std::string Scheduler::GetDayTextFromDayIndex(int index) {
    return ScheduleDayText(index);
}

std::string Scheduler::FormatTime(time_t when) {
    return FormatTime(when, TimeTextFormat());
}

std::string Scheduler::TimeTextFormat() {
    return getSetting("DateFormat") + " @ " + getSetting("TimeFormat");
}

std::string Scheduler::FormatTime(time_t when, const std::string& format) {
    struct tm tm;
    localtime_r(&when, &tm);
    char buf[256];
    size_t n = strftime(buf, sizeof(buf), format.c_str(), &tm);
    if (n == 0) {
        // Too long for any sensible display; the plain form still says when.
        LogWarn(VB_SCHEDULE, "Date/time format '%s' gives no usable text\n", format.c_str());
        n = strftime(buf, sizeof(buf), "%Y-%m-%d @ %H:%M:%S", &tm);
    }
    return std::string(buf, n);
}

Json::Value Scheduler::GetSchedule() {
    const PlayerView player = ViewPlayer();
    // A schedule of minute repeats makes a document of megabytes: it is
    // built from a copy of the items, so that the main loop does not wait
    // on the lock for it, and one at a time, so that requests that pile up
    // do not each hold one under construction.
    std::lock_guard<std::mutex> oneAtATime(documentLock);
    // The items of an entry all start the same command with the same args:
    // those are copied once per entry under the lock, not once per item.
    struct Action {
        std::string command;
        Json::Value args;
    };
    struct Pending {
        int priority;
        int entryIndex;
        time_t startTime;
        time_t endTime;
        size_t action;
    };
    struct Multisync {
        bool command;
        std::string hosts;
    };
    Json::Value result(Json::objectValue);
    Json::Value list(Json::arrayValue);
    std::vector<Multisync> multisync;
    std::vector<Action> actions;
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> guard(lock);
        result["enabled"] = disabled ? 0 : 1;
        multisync.reserve(entries.size());
        for (size_t i = 0; i < entries.size(); i++) {
            Json::Value e = entries[i].GetJson();
            e["id"] = (int)i;
            e["type"] = entries[i].playlist.empty() ? "command" : "playlist";
            e["dayStr"] = ScheduleDayText(entries[i].dayIndex);
            list.append(std::move(e));
            multisync.push_back({ entries[i].multisyncCommand, entries[i].multisyncHosts });
        }
        pending.reserve(m_itemCount);
        std::vector<size_t> entryAction(entries.size(), SIZE_MAX);
        for (const auto& [start, items_] : items) {
            for (const auto& item : items_) {
                if (item->ran) {
                    continue;
                }
                size_t& action = entryAction[item->entryIndex];
                if (action == SIZE_MAX || actions[action].command != item->command ||
                    actions[action].args != item->args) {
                    action = actions.size();
                    actions.push_back({ item->command, item->args });
                }
                pending.push_back({ item->priority, item->entryIndex, item->startTime, item->endTime, action });
            }
        }
    }
    result["entries"] = std::move(list);

    const std::string format = TimeTextFormat();
    Json::Value itemList(Json::arrayValue);
    if (player.status != PLAYER_IDLE && player.scheduled) {
        Json::Value current(Json::objectValue);
        current["priority"] = player.priority;
        current["id"] = player.scheduleEntry;
        current["startTimeStr"] = FormatTime(player.origStartTime, format);
        current["startTime"] = (Json::Int64)player.origStartTime;
        current["endTimeStr"] = FormatTime(player.stopTime, format);
        current["endTime"] = (Json::Int64)player.stopTime;
        current["command"] = START_PLAYLIST;
        current["args"] = Json::Value(Json::arrayValue);
        current["args"].append(player.name);
        itemList.append(std::move(current));
    }
    for (const Pending& item : pending) {
        const Multisync& entry = multisync[item.entryIndex];
        Json::Value j(Json::objectValue);
        j["priority"] = item.priority;
        j["id"] = item.entryIndex;
        j["startTimeStr"] = FormatTime(item.startTime, format);
        j["startTime"] = (Json::Int64)item.startTime;
        j["endTimeStr"] = FormatTime(item.endTime, format);
        j["endTime"] = (Json::Int64)item.endTime;
        j["command"] = actions[item.action].command;
        j["args"] = actions[item.action].args;
        j["multisyncCommand"] = entry.command;
        j["multisyncHosts"] = entry.hosts;
        itemList.append(std::move(j));
    }
    result["items"] = std::move(itemList);
    return result;
}

Json::Value Scheduler::GetInfo() {
    const PlayerView player = ViewPlayer();
    const std::string visibleName = Player::INSTANCE.GetPlaylistName();
    const time_t now = Now();
    Json::Value result(Json::objectValue);
    std::lock_guard<std::mutex> guard(lock);
    result["enabled"] = disabled ? 0 : 1;

    Json::Value next(Json::objectValue);
    next["playlistName"] = NextPlaylistNameLocked();
    ScheduledItem* item = disabled ? nullptr : GetNextScheduledPlaylist();
    next["scheduledStartTime"] = item ? (Json::Int64)item->startTime : (Json::Int64)0;
    next["scheduledStartTimeStr"] = NextPlaylistStartStrLocked();
    result["nextPlaylist"] = next;

    if (!PlayerStatusIsRunning(player.status)) {
        result["status"] = "idle";
        return result;
    }
    result["status"] = player.scheduled ? "playing" : "manual";
    Json::Value current(Json::objectValue);
    current["playlistName"] = visibleName;
    if (player.scheduled) {
        auto stamp = [&](const char* key, time_t when) {
            current[key] = (Json::Int64)when;
            current[std::string(key) + "Str"] = FormatTime(when);
        };
        stamp("currentTime", now);
        stamp("scheduledStartTime", player.origStartTime);
        stamp("actualStartTime", player.startTime);
        stamp("scheduledEndTime", player.origStopTime);
        stamp("actualEndTime", player.stopTime);
        current["secondsRemaining"] = (Json::Int64)(player.stopTime - now);
        current["stopType"] = player.stopMethod;
        current["stopTypeStr"] = ScheduleStopText(player.stopMethod);
    }
    result["currentPlaylist"] = current;
    return result;
}

// ---------------------------------------------------------------- logging

void Scheduler::SchedulePrint() {
    if (disabled) {
        LogInfo(VB_SCHEDULE, "WARNING: Scheduler is currently disabled\n");
    }
    LogInfo(VB_SCHEDULE, "Current Schedule: (Status: '+' = Enabled, '-' = Disabled, '!' = Outside Date Range, '*' = "
                         "Repeat, Stop (G)raceful/(L)oop/(H)ard\n");
    LogInfo(VB_SCHEDULE, "Stat Start & End Dates       Days          Start & End Times   Playlist/Command\n");
    LogInfo(VB_SCHEDULE, "---- ----------------------- ------------- ------------------- "
                         "---------------------------------------------\n");
    const int today = localDateInt(Now());
    for (const auto& e : entries) {
        const bool isCommand = e.playlist.empty();
        const char stop = e.stopType == 1 ? 'H' : e.stopType == 2 ? 'L' : 'G';
        LogInfo(VB_SCHEDULE, "%c%c%c%c %04d-%02d-%02d - %04d-%02d-%02d %-13.13s %-8.8s %c %-8.8s %s\n",
                e.enabled ? '+' : '-', DateInRange(today, e.startDateInt, e.endDateInt) ? ' ' : '!',
                e.repeat ? '*' : ' ', stop, e.startDateInt / 10000, e.startDateInt / 100 % 100, e.startDateInt % 100,
                e.endDateInt / 10000, e.endDateInt / 100 % 100, e.endDateInt % 100, ScheduleDayText(e.dayIndex).c_str(),
                e.startTimeStr.c_str(), isCommand ? ' ' : '-', isCommand ? "" : e.endTimeStr.c_str(),
                isCommand ? e.command.c_str() : e.playlist.c_str());
    }
    LogDebug(VB_SCHEDULE, "//////////////////////////////////////////////////\n");
}

void Scheduler::DumpScheduledItem(time_t when, const ScheduledItem& item) {
    if (!WillLog(LOG_DEBUG, VB_SCHEDULE)) {
        return;
    }
    char timeText[64] = { 0 };
    ctime_r(&when, timeText);
    std::string stamp = timeText;
    if (!stamp.empty() && stamp.back() == '\n') {
        stamp.pop_back();
    }
    std::string args;
    if (item.args.isArray()) {
        for (const auto& a : item.args) {
            args += "\"" + JsonValueText(a) + "\" ";
        }
    }
    LogDebug(VB_SCHEDULE, "%s: %2d '%s' - '%s'\n", stamp.c_str(), item.priority, item.command.c_str(), args.c_str());
}

void Scheduler::DumpScheduledItems() {
    LogDebug(VB_SCHEDULE, "DumpScheduledItems()\n");
    for (const auto& [start, list] : items) {
        for (const auto& item : list) {
            DumpScheduledItem(start, *item);
        }
    }
}
