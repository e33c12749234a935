/*
 * Turns one schedule entry, read from JSON or from a comma-separated line, into concrete start and
 * end times. Loading checks the times and dates and resolves holiday names through the locale; the
 * JSON load stops at the first failure and leaves the reason in loadError. After that,
 * pushStartEndTimes works out one calendar day and appends its windows to startEndTimes. For sun
 * events it calls GetTimeFromSun, which overwrites the entry's hour, minute and second fields.
 */
#include "ScheduleEntry.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "JsonFieldReader.h"
#include "LenientInt.h"
#include "PlaylistClock.h"
#include "SunRise.h"
#include "ZUVLocale.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Used when the settings hold no coordinates.
constexpr double DEFAULT_LATITUDE = BUILT_IN_LATITUDE;
constexpr double DEFAULT_LONGITUDE = BUILT_IN_LONGITUDE;

// Whether the built-in place has been logged since the last start or
// reload: a load works out every day of every sun-time entry.
std::atomic<bool> sunFallbackLogged{ false };

const char* const DAY_TEXTS[] = { "Sunday",    "Monday",   "Tuesday",  "Wednesday", "Thursday",    "Friday",
                                  "Saturday",  "Everyday", "Weekdays", "Weekends",  "Mon/Wed/Fri", "Tues-Thurs",
                                  "Sun-Thurs", "Fri/Sat",  "Odd Days", "Even Days" };
// Indexed by day code like DAY_TEXTS. Sunday is the highest bit, 0x4000, and Saturday the lowest,
// 0x0100, so Weekends is 0x4100. Odd and even days depend on no weekday, hence 0.
const int DAY_MASKS[] = { 0x4000, 0x2000, 0x1000, 0x0800, 0x0400, 0x0200, 0x0100, 0x7F00,
                          0x3E00, 0x4100, 0x2A00, 0x1400, 0x7C00, 0x0300, 0x0000, 0x0000 };

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, or the table is indexed out of bounds; the callers check it first.
int daysInMonth(int year, int month) {
    static const int DAYS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (month == 2 && isLeapYear(year)) {
        return 29;
    }
    return DAYS[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long daysFromCivil(int y, int m, int d) {
    // Years are counted from March, so that the leap day comes last and shifts no other month. For
    // 1970-01-01 the year becomes 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
    // 135080 - 719468 = 0.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A YYYYMMDD value of a real date; year 0 is every year, month 0 every month.
bool isPossibleDate(int value) {
    // 20190231 splits into 2019, 2 and 31 and fails, as that February has 28 days; 229 means 29
    // February of every year and passes.
    int year = value / 10000;
    int month = value / 100 % 100;
    int day = value % 100;
    if (month == 0) {
        return day >= 1 && day <= 31;
    }
    if (month > 12 || day < 1) {
        return false;
    }
    // Year 0 stands for every year, leap years included.
    return day <= (year == 0 ? (month == 2 ? 29 : daysInMonth(2001, month)) : daysInMonth(year, month));
}

bool isSunEvent(const std::string& name) {
    return name == "SunRise" || name == "SunSet" || name == "Dawn" || name == "Dusk";
}

// A decimal integer, with optional sign and surrounding blanks.
bool parseInteger(const std::string& text, long& value) {
    const IntReading reading = ReadLenientInt(text);
    value = reading.value;
    return reading.isNumber();
}

std::string formatDate(int year, int month, int day) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d", year, month, day);
    return buf;
}

// Looks a key up without adding it, as the non-const operator[] would. The isObject test comes
// first because find may only be used on an object or null.
const Json::Value* member(const Json::Value& object, const char* key) {
    return object.isObject() ? object.find(key, key + strlen(key)) : nullptr;
}

int intMember(const Json::Value& object, const char* key, int def = 0) {
    const Json::Value* v = member(object, key);
    if (!v || !v->isNumeric()) {
        return def;
    }
    double d = v->asDouble();
    // The bound keeps the cast within int, and NaN or infinity falls back to def. Fractions are
    // cut off: 12.7 gives 12.
    return std::isfinite(d) && std::fabs(d) < 1e9 ? (int)d : def;
}

std::string textMember(const Json::Value& object, const char* key) {
    const Json::Value* v = member(object, key);
    return v && v->isString() ? v->asString() : std::string();
}

struct tm localNow() {
    time_t now = PlaylistClock::NowSeconds();
    struct tm tm;
    localtime_r(&now, &tm);
    return tm;
}

} // namespace

int ScheduleDayMask(int dayCode) {
    if (dayCode >= 0 && dayCode <= 15) {
        return DAY_MASKS[dayCode];
    }
    // Codes outside the table already carry their weekday bits and pass through unchanged.
    return dayCode;
}

std::string ScheduleDayText(int dayCode) {
    if (dayCode >= 0 && dayCode <= 15) {
        return DAY_TEXTS[dayCode];
    }
    if (dayCode > 15 && (dayCode & SCHEDULE_MASK)) {
        static const char LETTERS[] = "SMTWTFS";
        std::string text = "Mask: ";
        for (int d = 0; d < 7; d++) {
            // Days that are not set show as dashes: with days 1 and 5 set the text is "Mask:
            // -M---F-".
            text += (dayCode & ScheduleDayBit(d)) ? LETTERS[d] : '-';
        }
        return text;
    }
    return "Error";
}

bool IsValidDayCode(int dayCode) {
    if (dayCode >= 0 && dayCode <= 15) {
        return true;
    }
    // Beyond the table, a code needs the mask flag and may have no bits other than that flag and
    // the seven weekday bits.
    return (dayCode & SCHEDULE_MASK) && (dayCode & ~(SCHEDULE_MASK | 0x7F00)) == 0;
}

int ScheduleDayNumber(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    // Subtracts calendar dates in local time, not seconds, so a 23 or 25 hour day still counts as
    // one. 2013-07-15 is day 0 and earlier dates are negative.
    return (int)(daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) - daysFromCivil(2013, 7, 15));
}

// Reads "H", "H:M" or "H:M:S"; missing fields are 0, so "6:30" is 06:30:00. The outputs are
// written even when the result is false, with 0 for a field that could not be used.
bool mapTimeString(const std::string& text, int& hour, int& minute, int& second) {
    std::vector<std::string> fields = split(text, ':');
    int values[3] = { 0, 0, 0 };
    bool ok = !fields.empty();
    for (size_t i = 0; i < fields.size() && i < 3; i++) {
        long v = 0;
        if (!parseInteger(fields[i], v) || v < 0 || v > 59) {
            ok = false;
        } else {
            values[i] = (int)v;
        }
    }
    hour = values[0];
    minute = values[1];
    second = values[2];
    // The loop lets any field reach 59, so the hour is narrowed here. 24:00:00 is accepted as the
    // end of the day, 24:00:01 is not.
    return ok && (hour < 24 || (hour == 24 && minute == 0 && second == 0));
}

// One blank coordinate is enough to use the built-in pair for both; this still returns true, and
// only the optional defaults flag tells the caller. False means the settings hold something
// unusable, with the reason in error.
bool ScheduleCoordinates(double& latitude, double& longitude, std::string& error, bool* defaults) {
    std::string lat = getSetting("Latitude");
    std::string lon = getSetting("Longitude");
    TrimWhiteSpace(lat);
    TrimWhiteSpace(lon);
    if (defaults) {
        *defaults = lat.empty() || lon.empty();
    }
    if (lat.empty() || lon.empty()) {
        latitude = DEFAULT_LATITUDE;
        longitude = DEFAULT_LONGITUDE;
        return true;
    }
    if (!ReadDegrees(lat, latitude) || !ReadDegrees(lon, longitude)) {
        error = "Latitude/Longitude '" + lat + "', '" + lon + "' are not numbers";
        return false;
    }
    if (std::fabs(latitude) > 90 || std::fabs(longitude) > 180) {
        error = "Latitude/Longitude '" + lat + "', '" + lon + "' lie outside the globe";
        return false;
    }
    return true;
}

ScheduleEntry::ScheduleEntry() {
}

// Returns false, so that a check can record its reason and leave in one statement.
bool ScheduleEntry::fail(const std::string& why) {
    loadError = why;
    return false;
}

// True only if at least one coordinate is empty and SettingRefused confirms each empty one. If
// Latitude was refused but Longitude is merely blank, the result is false.
bool ScheduleCoordinatesRefused() {
    bool anyEmpty = false;
    for (const char* name : { "Latitude", "Longitude" }) {
        std::string value = getSetting(name);
        TrimWhiteSpace(value);
        if (value.empty()) {
            anyEmpty = true;
            if (!SettingRefused(name)) {
                return false;
            }
        }
    }
    return anyEmpty;
}

void ScheduleEntry::LogSunFallbackAgain() {
    sunFallbackLogged = false;
}

bool ScheduleEntry::UsesSunTimes() const {
    // Sun event names contain no colon and clock times do, so one end without a colon is enough.
    return startTimeStr.find(':') == std::string::npos || endTimeStr.find(':') == std::string::npos;
}

bool ScheduleEntry::LoadFromJson(Json::Value& entry) {
    loadError.clear();
    if (!entry.isObject()) {
        return fail("it is not a JSON object");
    }
    JsonFieldReader r(entry);

    enabled = r.getInt("enabled", 0) != 0;
    playlist = r.getString("playlist");
    dayIndex = r.getInt("day", 0);
    int repeatCode = r.getInt("repeat", 0, 0);
    if (repeatCode == 1) {
        repeat = true;
        repeatInterval = 0;
    } else {
        repeat = false;
        // The code holds minutes times 100, and the interval is kept in seconds: 500 gives 5 * 60
        // = 300. Code 1 is handled above as plain repeat without an interval.
        repeatInterval = repeatCode / 100 * 60;
    }
    if (r.has("sequence")) {
        sequence = r.getInt("sequence") != 0;
    }
    if (r.has("command")) {
        command = r.getString("command");
    }
    if (r.has("args")) {
        args = entry["args"];
        if (!args.isNull() && !args.isArray()) {
            return fail("'args' is not a list");
        }
    }
    multisyncCommand = r.has("multisyncCommand") ? r.getInt("multisyncCommand") != 0 : false;
    multisyncHosts = r.has("multisyncHosts") ? r.getString("multisyncHosts") : std::string();
    // One test here covers the fields read through the reader so far.
    if (!r.ok()) {
        return fail(r.error());
    }
    if (!IsValidDayCode(dayIndex)) {
        return fail("unknown day code " + std::to_string(dayIndex));
    }

    startTimeStr = textMember(entry, "startTime");
    if (startTimeStr.empty()) {
        LogErr(VB_SCHEDULE, "Missing or invalid startTime for playlist %s\n", playlist.c_str());
        return fail("missing or invalid startTime");
    }
    // A colon marks a clock time, which is parsed now. A sun event name is only checked here,
    // because its time depends on the day and is worked out in pushStartEndTimes.
    if (startTimeStr.find(':') != std::string::npos) {
        if (!mapTimeString(startTimeStr, startHour, startMinute, startSecond)) {
            return fail("start time '" + startTimeStr + "' is not a time of day");
        }
    } else if (!isSunEvent(startTimeStr)) {
        return fail("unknown start time '" + startTimeStr + "'");
    }

    endTimeStr = textMember(entry, "endTime");
    if (endTimeStr.empty()) {
        LogErr(VB_SCHEDULE, "Missing or invalid endTime for playlist %s\n", playlist.c_str());
        return fail("missing or invalid endTime");
    }
    if (endTimeStr.find(':') != std::string::npos) {
        if (!mapTimeString(endTimeStr, endHour, endMinute, endSecond)) {
            return fail("end time '" + endTimeStr + "' is not a time of day");
        }
    } else if (!isSunEvent(endTimeStr)) {
        return fail("unknown end time '" + endTimeStr + "'");
    }

    for (auto [key, field] : { std::pair<const char*, int*>{ "startTimeOffset", &startTimeOffset },
                               std::pair<const char*, int*>{ "endTimeOffset", &endTimeOffset } }) {
        if (!r.has(key)) {
            continue;
        }
        const Json::Value& v = entry[key];
        long value = 0;
        // Offsets are accepted as text or as a number of minutes; an empty text counts as 0.
        if (v.isString()) {
            if (!v.asString().empty() && !parseInteger(v.asString(), value)) {
                return fail(std::string("'") + key + "' is not a whole number of minutes");
            }
        } else {
            value = r.getInt(key, 0, -1440 * 366, 1440 * 366);
            if (!r.ok()) {
                return fail(r.error());
            }
        }
        // The reader has applied these limits to numbers, but a text value is checked only here.
        // 1440 * 366 minutes is 366 days.
        if (value < -1440 * 366 || value > 1440 * 366) {
            return fail(std::string("'") + key + "' is out of range");
        }
        *field = (int)value;
    }

    if (!loadDate(entry, "startDate", "2019-01-01", 20190101, startDate, startDateInt)) {
        return false;
    }
    if (!loadDate(entry, "endDate", "2099-12-31", 20991231, endDate, endDateInt)) {
        return false;
    }

    stopType = r.getInt("stopType", 0);
    if (!r.ok()) {
        return fail(r.error());
    }
    // A disabled entry may leave both names empty.
    if (enabled && playlist.empty() && command.empty()) {
        return fail("it names no playlist and no command");
    }
    return true;
}

// Reads one date into its text and its YYYYMMDD value. A missing, null or empty date becomes the
// default and is also written back into the caller's JSON; a wrong type or an impossible date
// fails the load.
bool ScheduleEntry::loadDate(Json::Value& entry, const char* key, const char* fallbackText, int fallbackInt,
                             std::string& text, int& value) {
    const Json::Value* v = member(entry, key);
    if (v && !v->isNull() && !v->isString()) {
        return fail(std::string("'") + key + "' is not a text");
    }
    text = v && v->isString() ? v->asString() : std::string();
    if (text.empty()) {
        text = fallbackText;
        entry[key] = text;
    }
    // Only ten characters can form YYYY-MM-DD. Other lengths give 0, which is refused below unless
    // the text is the default date's digits.
    std::string resolved = CheckHoliday(text);
    int date = resolved.size() == 10 ? DateStrToInt(resolved) : 0;
    if (date != 0 && isPossibleDate(date)) {
        value = date;
        return true;
    }
    // The text this entry itself shows for the default date reads back.
    if (text == std::to_string(fallbackInt)) {
        value = fallbackInt;
        return true;
    }
    return fail(std::string("'") + key + "' '" + text + "' is neither a possible date nor a known holiday");
}

// Needs the first ten comma-separated fields; the two dates and the stop type after them are
// optional.
bool ScheduleEntry::LoadFromString(const std::string& text) {
    std::vector<std::string> fields = split(text, ',');
    if (fields.size() < 10) {
        LogErr(VB_SCHEDULE, "Invalid Schedule Entry: '%s', %d elements\n", text.c_str(), (int)fields.size());
        return false;
    }
    auto number = [&](size_t i) { return LenientInt(fields[i]); };
    enabled = number(0) != 0;
    playlist = fields[1];
    dayIndex = number(2);
    startHour = number(3);
    startMinute = number(4);
    startSecond = number(5);
    endHour = number(6);
    endMinute = number(7);
    endSecond = number(8);
    repeat = number(9) != 0;
    // The text form holds clock times only.
    char buf[32];
    // Building the texts with colons matters: pushStartEndTimes would otherwise treat the entry as
    // one with sun events.
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", startHour, startMinute, startSecond);
    startTimeStr = buf;
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", endHour, endMinute, endSecond);
    endTimeStr = buf;

    auto date = [&](size_t i, const char* fallbackText, int fallbackInt, std::string& out, int& value) {
        out = i < fields.size() && !fields[i].empty() ? fields[i] : std::string(fallbackText);
        std::string resolved = CheckHoliday(out);
        value = resolved.size() == 10 ? DateStrToInt(resolved) : 0;
        // Unlike loadDate, a bad date does not fail the load here. It is replaced by the default,
        // shown as digits such as "20190101", which is the form loadDate accepts back.
        if (value == 0 || !isPossibleDate(value)) {
            value = fallbackInt;
            out = std::to_string(fallbackInt);
        }
    };
    date(10, "2019-01-01", 20190101, startDate, startDateInt);
    date(11, "2099-12-31", 20991231, endDate, endDateInt);
    if (fields.size() > 12) {
        stopType = number(12);
    }
    return true;
}

Json::Value ScheduleEntry::GetJson() const {
    Json::Value e(Json::objectValue);
    e["enabled"] = enabled ? 1 : 0;
    e["playlist"] = playlist;
    // The command fields are shown only for an entry without a playlist.
    if (playlist.empty()) {
        e["command"] = command;
        e["args"] = args;
        e["multisyncCommand"] = multisyncCommand;
        e["multisyncHosts"] = multisyncHosts;
    }
    e["day"] = dayIndex;
    char buf[32];
    // Built from the numeric fields, so an entry with a sun event shows the clock time last worked
    // out, not the event's name.
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", startHour, startMinute, startSecond);
    e["startTime"] = buf;
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", endHour, endMinute, endSecond);
    e["endTime"] = buf;
    // The loaded code is shown as two values: code 500 appears as repeat 0 with repeatInterval
    // 300, and code 1 as repeat 1 with interval 0.
    e["repeat"] = repeat ? 1 : 0;
    e["repeatInterval"] = repeatInterval;
    e["startDate"] = startDate;
    e["endDate"] = endDate;
    e["stopType"] = stopType;
    e["stopTypeStr"] = ScheduleStopText(stopType);
    return e;
}

// Text starting with a digit is taken as a date and returned as it is. Anything else is looked up
// by shortName, and a name that is not found comes back unchanged for the caller to judge.
std::string ScheduleEntry::CheckHoliday(const std::string& date) const {
    if (date.empty() || (date[0] >= '0' && date[0] <= '9')) {
        return date;
    }
    Json::Value locale = LocaleHolder::GetLocale();
    const Json::Value* holidays = member(locale, "holidays");
    if (!holidays || !holidays->isArray()) {
        return date;
    }
    for (const auto& h : *holidays) {
        if (textMember(h, "shortName") == date) {
            return DateFromLocaleHoliday(h);
        }
    }
    return date;
}

// The integer-only Gregorian Easter calculation. For 2024, h is 4, l is 5 and m is 0, so 4 + 5 +
// 114 = 123 gives month 123 / 31 = 3 and day 123 % 31 + 1 = 31, which is 31 March.
void ScheduleEntry::CalculateEaster(int year, int& month, int& day) {
    int a = year % 19;
    int b = year / 100;
    int c = year % 100;
    int d = b / 4;
    int e = b % 4;
    int f = (b + 8) / 25;
    int g = (b - f + 1) / 3;
    int h = (19 * a + b - d - g + 15) % 30;
    int i = c / 4;
    int k = c % 4;
    int l = (32 + 2 * e + 2 * i - h - k) % 7;
    int m = (a + 11 * h + 22 * l) / 451;
    month = (h + l - 7 * m + 114) / 31;
    day = ((h + l - 7 * m + 114) % 31) + 1;
}

std::string ScheduleEntry::DateFromLocaleHoliday(const Json::Value& holiday) const {
    const Json::Value* calc = member(holiday, "calc");
    if (!calc) {
        // A holiday without a calculation is a fixed date. If it has no year, the year is 0, which
        // stands for every year.
        return formatDate(intMember(holiday, "year"), intMember(holiday, "month"), intMember(holiday, "day"));
    }
    std::string type = textMember(*calc, "type");
    int week = intMember(*calc, "week");
    int dow = intMember(*calc, "dow");
    int offset = intMember(*calc, "offset");

    struct tm now = localNow();
    int year = now.tm_year + 1900;

    if (type == "head" || type == "tail") {
        int month = intMember(*calc, "month");
        if (month < 1 || month > 12 || dow < 0 || dow > 6) {
            LogErr(VB_SCHEDULE, "Invalid holiday month %d or weekday %d\n", month, dow);
            return "0000-00-00";
        }
        // tm_mon counts from 0 and month from 1, so this holds once the holiday's month is over.
        // For November (11) it is false in November (10) and true in December (11).
        if (now.tm_mon >= month) {
            year++;
        }
        static const int T[] = { 0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4 };
        // Finds the weekday of the first of the month, with 0 for Sunday. January and February use
        // the previous year because the leap day has not yet come.
        int y = month < 3 ? year - 1 : year;
        int first = (y + y / 4 - y / 100 + y / 400 + T[month - 1] + 1) % 7;
        int length = daysInMonth(year, month);
        int day;
        if (type == "head") {
            // Steps from the first to the wanted weekday, then adds whole weeks. For the fourth
            // Thursday of November 2024, first is 5 (Friday), so 1 + (4 - 5 + 7) % 7 + 21 = 28.
            day = 1 + ((dow - first + 7) % 7) + (week - 1) * 7 + offset;
            // A negative offset can reach back before the first, for example to a Sunday ahead of
            // the month's first Monday; the day is then counted from the end of the previous
            // month.
            if (day <= 0) {
                month = month == 1 ? 12 : month - 1;
                day += daysInMonth(year, month);
            }
        } else {
            // Counts back from the weekday of the last day. For the last Monday of May 2024, first
            // is 3 and last is (3 + 2) % 7 = 5, so the day is 31 - 4 = 27.
            int last = (first + (length - 1) % 7) % 7;
            day = length - ((last - dow + 7) % 7) - (week - 1) * 7 + offset;
        }
        return formatDate(0, month, day);
    }
    if (type == "easter") {
        int month = 0;
        int day = 0;
        CalculateEaster(year, month, day);
        // This year's Easter is kept for some months after it has passed. With Easter in April the
        // test needs tm_mon above 7, so next year's date is taken from September on.
        if (month + 3 < now.tm_mon) {
            CalculateEaster(++year, month, day);
        }
        if (offset != 0) {
            struct tm t = {};
            t.tm_year = year - 1900;
            t.tm_mon = month - 1;
            // The day may lie outside the month; timegm normalises it. Easter on 31 March with
            // offset 49 is day 80 of March, which becomes 19 May.
            t.tm_mday = day + offset;
            t.tm_hour = 12;
            // Calendar arithmetic only: the zone does not matter.
            time_t moved = timegm(&t);
            gmtime_r(&moved, &t);
            month = t.tm_mon + 1;
            day = t.tm_mday;
        }
        return formatDate(0, month, day);
    }
    LogErr(VB_SCHEDULE, "Unknown holiday calculation type %s\n", type.c_str());
    return "0000-00-00";
}

// On entry, when selects the local day; on return it is the moment of the event on that day, and
// hour, minute and second hold the same clock time. offset is in minutes. Unusable or blank
// coordinates lead to the built-in place, not to a failure.
void ScheduleEntry::GetTimeFromSun(time_t& when, const std::string& name, int offset, int& hour, int& minute,
                                   int& second) const {
    double lat = 0;
    double lon = 0;
    std::string error;
    bool defaults = false;
    bool valid = ScheduleCoordinates(lat, lon, error, &defaults);
    if (!valid || defaults) {
        // exchange lets a single caller through, so the message appears once until
        // LogSunFallbackAgain resets the flag.
        if (!sunFallbackLogged.exchange(true)) {
            if (!valid) {
                LogErr(VB_SCHEDULE, "%s\n", error.c_str());
            }
            LogErr(VB_SCHEDULE, "Error, Latitude/Longitude not filled in, using Vortan, Tarrowby coordinates!\n");
        }
        lat = DEFAULT_LATITUDE;
        lon = DEFAULT_LONGITUDE;
    }

    struct tm tm;
    localtime_r(&when, &tm);
    LogExcess(VB_SCHEDULE, "Lat/Lon: %.6f, %.6f\n", lat, lon);
    LogExcess(VB_SCHEDULE, "Lookup Date is %02d/%02d/%04d\n", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);

    SunRise sun;
    // Dawn and Dusk are the civil twilight times; SunRise and SunSet use no twilight.
    sun.calculate(lat, lon, when, (name == "Dawn" || name == "Dusk") ? TWILIGHT_CIVIL : TWILIGHT_NONE);

    // Midnight in the same daylight-saving reckoning as when, so that the
    // minutes after it are the clock time of an event on that side of a
    // change.
    struct tm mid = tm;
    mid.tm_hour = 0;
    mid.tm_min = 0;
    mid.tm_sec = 0;
    time_t midnight = mktime(&mid);

    double sunOffset = 0;
    if (name == "SunRise" || name == "Dawn") {
        sunOffset = (double)(sun.riseTime - midnight) / 60.0;
    } else if (name == "SunSet" || name == "Dusk") {
        sunOffset = (double)(sun.setTime - midnight) / 60.0;
    }
    double m = offset + sunOffset;
    const long secondsIntoDay = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;

    if (m >= 0 && m < 1440) {
        // m is in minutes with a fraction, and the seconds come from its hundredths. 1050.5 gives
        // hour 17, minute 30 and 50 * 0.01 * 60 = 30 seconds.
        hour = (int)m / 60;
        minute = (int)m % 60;
        second = (int)(((int)(m * 100) % 100) * 0.01 * 60);
        // Moves when by the difference between the two times of day, so its date stays. From
        // 12:00:00 to 17:30:30 that is 63030 - 43200 = 19830 seconds.
        when += hour * 3600L + minute * 60L + second - secondsIntoDay;
        LogExcess(VB_SCHEDULE, "%s Time Offset: %.2f minutes\n", name.c_str(), m);
        LogExcess(VB_SCHEDULE, "%s on %0d/%d/%d is at %02d:%02d:%02d\n", name.c_str(), tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, hour, minute, second);
        return;
    }
    // The event plus its offset falls outside this day, so a fixed time replaces it: 8:00 if it
    // came out before midnight, 20:00 if after the day's end.
    LogWarn(VB_SCHEDULE,
            "%s offset calculated as %.2f minutes, using %s. Check your time zone to make sure it is valid.\n",
            name.c_str(), m, m < 0 ? "8AM" : "8PM");
    hour = m < 0 ? 8 : 20;
    minute = 0;
    second = 0;
    when += hour * 3600L - secondsIntoDay;
    LogWarn(VB_SCHEDULE, "w: %lld, m: %lld, rt: %lld, st: %lld\n", (long long)when, (long long)midnight,
            (long long)sun.riseTime, (long long)sun.setTime);
    LogWarn(VB_SCHEDULE, "info: %s, infoOffset: %d, sunOffset: %.4f, lat: %.6f, lon: %.6f, date: %02d/%02d/%04d\n",
            name.c_str(), offset, sunOffset, lat, lon, tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
}

// Uses the current time as keepFrom, so windows that have already ended are left out.
void ScheduleEntry::pushStartEndTimes(int dayOffset, int& timeDelta, time_t limit) {
    pushStartEndTimes(dayOffset, timeDelta, limit, PlaylistClock::NowSeconds());
}

// dayOffset counts from the Sunday of the current week: on a Wednesday (3), dayOffset 5 moves the
// date by 5 - 3 = 2 days to Friday. limit is an absolute time, and timeDelta is the caller's own
// variable, which may be cleared here.
void ScheduleEntry::pushStartEndTimes(int dayOffset, int& timeDelta, time_t limit, time_t keepFrom) {
    const time_t now = PlaylistClock::NowSeconds();
    struct tm today;
    localtime_r(&now, &today);
    // Whole calendar days through mktime, so a daylight-saving change in
    // between does not move the clock time.
    auto at = [&](int extraDays, int h, int m, int s) {
        struct tm t = today;
        t.tm_mday += dayOffset - today.tm_wday + extraDays;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = s;
        t.tm_isdst = -1;
        return mktime(&t);
    };
    const bool sunStart = startTimeStr.find(':') == std::string::npos;
    const bool sunEnd = endTimeStr.find(':') == std::string::npos;

    // For a sun event this only has to land on the right date; GetTimeFromSun then replaces the
    // time of day.
    time_t start = at(0, startHour, startMinute, startSecond);
    time_t end = at(0, endHour, endMinute, endSecond);
    if (sunStart) {
        GetTimeFromSun(start, startTimeStr, startTimeOffset, startHour, startMinute, startSecond);
    }
    if (sunEnd) {
        GetTimeFromSun(end, endTimeStr, endTimeOffset, endHour, endMinute, endSecond);
    }
    // A window such as 22:00 to 02:00 ends on the next day. A sun event is worked out again for
    // that day, since its time changes from day to day.
    if (end < start) {
        end = at(1, endHour, endMinute, endSecond);
        if (sunEnd) {
            GetTimeFromSun(end, endTimeStr, endTimeOffset, endHour, endMinute, endSecond);
        }
    }

    // The date range is tested on the start alone, so a window that begins on the last valid day
    // may run past midnight.
    if (end < keepFrom || !DateInRange(start, startDateInt, endDateInt)) {
        return;
    }

    if (timeDelta != 0) {
        if (now < limit) {
            // A window already running keeps its start and only its end moves. At 18:00 with limit
            // 19:00 and a delta of 300, 17:00-18:30 becomes 17:00-18:35, while 18:45-20:00 becomes
            // 18:50-20:00.
            if (start < limit && now < start) {
                start += timeDelta;
            }
            if (end < limit) {
                end += timeDelta;
            }
        } else {
            // The limit has passed, so the delta is cleared through the reference and stops
            // applying to later calls that share the variable.
            timeDelta = 0;
        }
    }

    // Without an interval the window is one item. A window of zero length is added here too,
    // because the loop below would produce nothing for it.
    if (repeatInterval <= 0 || start == end) {
        startEndTimes.emplace_back(start, end);
    } else if (start < end) {
        // Slices end one second before the next begins, so they do not overlap, and the last is
        // cut at the end. 18:00-18:25 with 600 seconds gives 18:00:00-18:09:59, 18:10:00-18:19:59
        // and 18:20:00-18:25:00.
        for (time_t s = start; s < end; s += repeatInterval) {
            startEndTimes.emplace_back(s, std::min<time_t>(s + repeatInterval - 1, end));
        }
    }
}
