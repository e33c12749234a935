#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

// Day codes of a schedule entry ("day").
enum ScheduleDay {
    SCHEDULE_SUNDAY = 0,
    SCHEDULE_EVERYDAY = 7,
    SCHEDULE_ODD_DAYS = 14,
    SCHEDULE_EVEN_DAYS = 15,
    // A custom mask: this bit plus one bit a day, Sunday 0x4000 down to
    // Saturday 0x0100.
    SCHEDULE_MASK = 0x10000,
};

// How a scheduled playlist ends at the end of its window ("stopType"; the
// player's stop method holds the same values).
enum class ScheduleStopType : int {
    Graceful = 0,
    Hard = 1,
    GracefulAfterLoop = 2,
};
// The stop a stored value asks for: any value but 0 and 2 stops hard.
constexpr ScheduleStopType ScheduleStopOf(int value) noexcept {
    return value == 0   ? ScheduleStopType::Graceful
           : value == 2 ? ScheduleStopType::GracefulAfterLoop
                        : ScheduleStopType::Hard;
}
// "Graceful", "Hard" or "Graceful Loop"; any value but 1 and 2 reads as
// "Graceful".
constexpr const char* ScheduleStopText(int value) noexcept {
    return value == 1 ? "Hard" : value == 2 ? "Graceful Loop" : "Graceful";
}

// The day bits of a day code (0 for odd and even days).
int ScheduleDayMask(int dayCode);
// The bit of a weekday, 0 Sunday to 6 Saturday.
constexpr int ScheduleDayBit(int weekday) {
    return 0x4000 >> weekday;
}
// "Sunday", "Weekdays", "Mask: S-----S" ...; "Error" for a code outside the
// table that is not a mask.
std::string ScheduleDayText(int dayCode);
bool IsValidDayCode(int dayCode);

// The number of local calendar days from 2013-07-15 to the local date of
// when; odd and even days alternate by it across month and year ends.
int ScheduleDayNumber(time_t when);

// Splits "HH:MM:SS" at ":" into the three numbers; missing fields are 0
// ("18:00" is 18:00:00). False when a field is not a decimal number or the
// time is not a clock time (24:00:00 counts as the end of the day).
bool mapTimeString(const std::string& text, int& hour, int& minute, int& second);

// One entry of the schedule file: what to start, on which days and dates,
// from when to when. Expands itself into concrete (start, end) pairs one
// day at a time; the scheduler turns those into timed items. Entries are
// plain values; "now" is the playlist clock's wall time.
class ScheduleEntry {
public:
    ScheduleEntry();

    // Parses one entry object. False when the entry must be discarded: a
    // missing start or end time (logged as such), or a value that cannot
    // be scheduled (LoadError says which). Absent or empty dates are
    // written back into the object as the defaults.
    bool LoadFromJson(Json::Value& entry);
    // The comma-separated text form.
    bool LoadFromString(const std::string& text);
    Json::Value GetJson() const;
    // Why the last LoadFromJson refused the entry; empty when it did not.
    const std::string& LoadError() const noexcept { return loadError; }
    // The start or the end is a sun event.
    bool UsesSunTimes() const;

    // The date of a holiday short name of the locale, or the text unchanged.
    std::string CheckHoliday(const std::string& date) const;
    // "YYYY-MM-DD"; computed holidays give year 0 (every year);
    // "0000-00-00" for an unknown calculation type.
    std::string DateFromLocaleHoliday(const Json::Value& holiday) const;
    static void CalculateEaster(int year, int& month, int& day);

    // Moves when to the named sun event of its local day plus offset
    // minutes and stores that clock time; 08:00 (or 20:00) with a warning
    // when the event does not fall on that day. Without coordinates in the
    // settings those of a built-in place are used, which is logged once
    // until LogSunFallbackAgain.
    void GetTimeFromSun(time_t& when, const std::string& name, int offset, int& hour, int& minute, int& second) const;
    // The next sun time worked out for the built-in place logs that again:
    // once a start and a reload, not for every day of every entry.
    static void LogSunFallbackAgain();
    // Appends the pairs of one day to startEndTimes. dayOffset counts days
    // from the Sunday of the current week; timeDelta shifts times before
    // limit and is reset to 0 once limit has passed. A day that ended
    // before now is left out.
    void pushStartEndTimes(int dayOffset, int& timeDelta, time_t limit);
    // The same, leaving out only a day that ended before keepFrom: the
    // scheduler still has the seconds from keepFrom on to handle.
    void pushStartEndTimes(int dayOffset, int& timeDelta, time_t limit, time_t keepFrom);

    bool enabled = false;
    std::string playlist;
    bool sequence = false;
    std::string command;
    Json::Value args;
    bool multisyncCommand = false;
    std::string multisyncHosts;
    int dayIndex = 0;
    int startHour = 12;
    int startMinute = 0;
    int startSecond = 0;
    int endHour = 12;
    int endMinute = 0;
    int endSecond = 0;
    bool repeat = false;
    int repeatInterval = 0;
    std::vector<std::pair<time_t, time_t>> startEndTimes;
    int startDateInt = 0;
    int endDateInt = 0;
    int stopType = 0;
    int startTimeOffset = 0;
    int endTimeOffset = 0;
    std::string startTimeStr;
    std::string endTimeStr;
    std::string startDate;
    std::string endDate;
    // Its place in the schedule file, from 1, as warnings name it.
    int fileNumber = 0;

private:
    bool loadDate(Json::Value& entry, const char* key, const char* fallbackText, int fallbackInt, std::string& text,
                  int& value);
    bool fail(const std::string& why);

    std::string loadError;
};

// The coordinates of the settings "Latitude" and "Longitude", in degrees.
// Empty settings give built-in coordinates (defaults, when given, tells);
// false, with the reason, when either holds no number or lies outside the
// globe.
bool ScheduleCoordinates(double& latitude, double& longitude, std::string& error, bool* defaults = nullptr);
// Whether each of the two settings that is empty is so because its value
// was refused (the settings' warning named it and what to write); false
// when one was left empty, or both hold coordinates.
bool ScheduleCoordinatesRefused();
