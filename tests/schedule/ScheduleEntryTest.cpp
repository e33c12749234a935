// Schedule entries: day codes, repeats, time texts, dates and holidays, and
// the expansion of one day into start/end pairs, under several time zones.
#include <gtest/gtest.h>

#include <json/json.h>

#include "PlaylistClock.h"
#include "ScheduleEntry.h"
#include "common.h"
#include "player/PlaylistTestSupport.h"
#include "schedule/ScheduleTestSupport.h"
#include "settings.h"

using zuvtest::localText;
using zuvtest::localTime;
using zuvtest::ScopedTimeZone;

namespace {

// Parses with the program's own JSON loader. The check is an EXPECT because an ASSERT needs a
// function returning void, so text that fails to parse is reported and the caller still gets v
// back.
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
    return v;
}

// A valid playlist entry with the members of extra laid over it.
Json::Value entryJson(const std::string& extra = "{}") {
    // The base has to load by itself: in the refusal cases below the overlaid member is then the
    // sole reason for a failure.
    Json::Value e = parse(R"({"enabled": 1, "playlist": "show", "day": 7, "startTime": "18:00:00",
                              "endTime": "22:00:00", "repeat": 1, "stopType": 1})");
    Json::Value over = parse(extra);
    // The overlay works on top-level members and replaces each one whole. A null in extra does not
    // remove the member, it leaves a null there, which is how the "endTime": null case gets its
    // input.
    for (const auto& key : over.getMemberNames()) {
        e[key] = over[key];
    }
    return e;
}

// Holidays without a fixed date and "today" depend on the clock, so tests that rely on either set
// the fake clock first. The sun location is set for the life of each test and cleared with the
// fixture.
class ScheduleEntryTest : public ::testing::Test {
protected:
    zuvtest::ScopedSunLocation location{ "51.5", "0" };
    zuvtest::FakePlaylistClock clock;
};

// Weekday bits run from 0x4000 for Sunday down to 0x0100 for Saturday, so Weekdays is 0x2000 +
// 0x1000 + 0x0800 + 0x0400 + 0x0200 = 0x3E00. Odd and even days depend on the date, not the
// weekday, and so have mask 0 while being valid. 0x10000 marks a code that is itself a mask.
TEST(ScheduleDays, CodesHaveTheirTextAndDays) {
    struct Case {
        int code;
        const char* text;
        int mask;
        bool valid;
    } cases[] = {
        { 0, "Sunday", 0x4000, true },
        { 6, "Saturday", 0x0100, true },
        { 7, "Everyday", 0x7F00, true },
        { 8, "Weekdays", 0x3E00, true },
        { 9, "Weekends", 0x4100, true },
        { 10, "Mon/Wed/Fri", 0x2A00, true },
        { 11, "Tues-Thurs", 0x1400, true },
        { 12, "Sun-Thurs", 0x7C00, true },
        { 13, "Fri/Sat", 0x0300, true },
        { 14, "Odd Days", 0, true },
        { 15, "Even Days", 0, true },
        { 0x10000 | 0x4000 | 0x0100, "Mask: S-----S", 0x10000 | 0x4000 | 0x0100, true },
        { 0x10000 | 0x2000 | 0x0800 | 0x0200, "Mask: -M-W-F-", 0x10000 | 0x2000 | 0x0800 | 0x0200, true },
        { 16, "Error", 16, false },
        { -1, "Error", -1, false },
        { 0x10000 | 0x8000, "Mask: -------", 0x18000, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ScheduleDayText(c.code), c.text);
        // For an unknown code, and for a mask code, the function gives back the code itself, flag
        // included. A nonzero mask is therefore no sign of a valid code: 16 comes back as 16, and
        // 0x18000 has the flag but no weekday bit. Validity has to be asked for separately.
        EXPECT_EQ(ScheduleDayMask(c.code), c.mask);
        EXPECT_EQ(IsValidDayCode(c.code), c.valid);
    }
}

// Minutes and seconds may be left out and count as 0, and blanks around the text are ignored.
// 24:00:00 is accepted as the end of a day, but nothing later is: 24:30 is refused.
TEST(ScheduleTimes, TextsAreReadAsClockTimes) {
    struct Case {
        const char* text;
        bool ok;
        int h, m, s;
    } cases[] = {
        { "18:00:30", true, 18, 0, 30 }, { "18:00", true, 18, 0, 0 },  { "7", true, 7, 0, 0 },
        { "24:00:00", true, 24, 0, 0 },  { " 09:05 ", true, 9, 5, 0 }, { "24:30", false, 0, 0, 0 },
        { "18:xx", false, 0, 0, 0 },     { "25:00", false, 0, 0, 0 },  { "18:60", false, 0, 0, 0 },
        { "-1:00", false, 0, 0, 0 },     { "", false, 0, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from -1 shows that a successful call writes the three outputs, even those whose
        // text was left out: "7" must turn m and s into 0.
        int h = -1, m = -1, s = -1;
        EXPECT_EQ(mapTimeString(c.text, h, m, s), c.ok);
        // What the outputs hold after a refusal is not part of the contract checked here.
        if (c.ok) {
            EXPECT_EQ(h, c.h);
            EXPECT_EQ(m, c.m);
            EXPECT_EQ(s, c.s);
        }
    }
}

// One number carries two settings. 1 means plain repeat; from 100 on it is minutes times 100, kept
// as seconds: 1500 / 100 = 15 minutes = 900. 50 is neither and gives no repeat and no interval.
TEST_F(ScheduleEntryTest, RepeatCodesGiveRepeatOrInterval) {
    struct Case {
        int code;
        bool repeat;
        int interval;
    } cases[] = { { 0, false, 0 }, { 1, true, 0 }, { 50, false, 0 }, { 100, false, 60 }, { 1500, false, 900 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Json::Value j = entryJson("{\"repeat\": " + std::to_string(c.code) + "}");
        ScheduleEntry e;
        ASSERT_TRUE(e.LoadFromJson(j)) << e.LoadError();
        EXPECT_EQ(e.repeat, c.repeat);
        EXPECT_EQ(e.repeatInterval, c.interval);
    }
}

// LoadFromJson changes the document it is given: an empty startDate and a missing endDate are both
// filled in there, which is why j is inspected after the load.
TEST_F(ScheduleEntryTest, JsonFormRoundTripsAndDefaultsAreWrittenBack) {
    Json::Value j = entryJson(R"({"startTime": "18:00", "startDate": "", "stopType": 2, "repeat": 500})");
    ScheduleEntry e;
    ASSERT_TRUE(e.LoadFromJson(j)) << e.LoadError();
    EXPECT_EQ(j["startDate"], "2019-01-01");
    EXPECT_EQ(j["endDate"], "2099-12-31");
    EXPECT_EQ(e.startDateInt, 20190101);
    EXPECT_EQ(e.endDateInt, 20991231);

    // The written form is normalised, not a copy of the input: "18:00" gains its seconds, and
    // repeat 500 comes out as repeat 0 with repeatInterval 300. Offsets that were not given do not
    // appear.
    Json::Value expected = parse(R"({"enabled": 1, "playlist": "show", "day": 7, "startTime": "18:00:00",
        "endTime": "22:00:00", "repeat": 0, "repeatInterval": 300, "startDate": "2019-01-01",
        "endDate": "2099-12-31", "stopType": 2, "stopTypeStr": "Graceful Loop"})");
    // Whole documents are compared, so a member that GetJson adds or drops fails the test as well
    // as a wrong value.
    EXPECT_EQ(e.GetJson(), expected) << e.GetJson().toStyledString();

    // A command entry may have an empty playlist and a start equal to its end. Offsets are
    // accepted both as a number and as text holding a number, and enabled as a boolean.
    Json::Value c = parse(R"({"enabled": true, "playlist": "", "command": "Record", "args": ["x", "y"],
        "multisyncCommand": true, "multisyncHosts": "10.0.0.2", "day": 1, "startTime": "07:00:00",
        "endTime": "07:00:00", "startTimeOffset": "15", "endTimeOffset": -5})");
    ScheduleEntry cmd;
    ASSERT_TRUE(cmd.LoadFromJson(c)) << cmd.LoadError();
    EXPECT_EQ(cmd.startTimeOffset, 15);
    EXPECT_EQ(cmd.endTimeOffset, -5);
    Json::Value got = cmd.GetJson();
    EXPECT_EQ(got["command"], "Record");
    EXPECT_EQ(got["args"], parse(R"(["x", "y"])"));
    EXPECT_EQ(got["multisyncCommand"], true);
    EXPECT_EQ(got["multisyncHosts"], "10.0.0.2");
    // The input has no stopType, so this is the text of the default.
    EXPECT_EQ(got["stopTypeStr"], "Graceful");
}

TEST_F(ScheduleEntryTest, EntriesThatCannotBeScheduledAreRefusedWithTheReason) {
    struct Case {
        const char* extra;
        const char* reason;
    } cases[] = {
        { R"({"day": 99})", "unknown day code 99" },
        { R"({"day": "friday"})", "'day' is not a number" },
        { R"({"repeat": -500})", "'repeat' is out of range" },
        { R"({"startDate": "2024-02-30"})", "'startDate' '2024-02-30' is neither a possible date" },
        { R"({"endDate": "2024-13-01"})", "'endDate' '2024-13-01' is neither" },
        { R"({"startDate": "Chirstmas"})", "'startDate' 'Chirstmas' is neither" },
        { R"({"startDate": 20240101})", "'startDate' is not a text" },
        { R"({"startTime": "Noon"})", "unknown start time 'Noon'" },
        { R"({"endTime": "21:75"})", "end time '21:75' is not a time of day" },
        { R"({"endTime": null})", "missing or invalid endTime" },
        { R"({"startTime": 1800})", "missing or invalid startTime" },
        { R"({"startTimeOffset": "ten"})", "'startTimeOffset' is not a whole number" },
        { R"({"args": "x"})", "'args' is not a list" },
        { R"({"playlist": ""})", "names no playlist and no command" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        Json::Value j = entryJson(c.extra);
        ScheduleEntry e;
        EXPECT_FALSE(e.LoadFromJson(j));
        // The reasons in the table are fragments, so the wording around them may change without
        // breaking the test.
        EXPECT_NE(e.LoadError().find(c.reason), std::string::npos) << e.LoadError();
    }
    // A document that is no object must be refused before its members are looked up, since jsoncpp
    // does not allow lookup by name in an array.
    Json::Value notObject = parse("[1]");
    ScheduleEntry e;
    EXPECT_FALSE(e.LoadFromJson(notObject));
}

// A date becomes year * 10000 + month * 100 + day. Without a year the first part is 0, so
// Christmas is 1225. GoodFriday needs the clock's year: Easter 2024 is 31 March, two days earlier
// is 29 March, hence 329.
TEST_F(ScheduleEntryTest, DatesAreDatesHolidaysOrTheDefaultTexts) {
    clock.setWall(localTime(2024, 1, 10, 12));
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        { "2024-02-29", 20240229 }, { "0000-12-24", 1224 },   { "Christmas", 1225 },
        { "GoodFriday", 329 },      { "20190101", 20190101 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json::Value j = entryJson(std::string(R"({"startDate": ")") + c.text + "\"}");
        ScheduleEntry e;
        ASSERT_TRUE(e.LoadFromJson(j)) << e.LoadError();
        EXPECT_EQ(e.startDateInt, c.value);
        // The text stays as the user wrote it, and only the number is resolved. Storing the
        // resolved date instead would tie a moving holiday to one year.
        EXPECT_EQ(e.startDate, c.text);
    }
}

// 22 March (1818) and 25 April (2038) are the earliest and latest dates Easter can have, so the
// table covers both ends of the range.
TEST(ScheduleHolidays, EasterSundays) {
    struct Case {
        int year, month, day;
    } cases[] = {
        { 2024, 3, 31 }, { 2025, 4, 20 }, { 2019, 4, 21 }, { 2000, 4, 23 }, { 2038, 4, 25 }, { 1818, 3, 22 }
    };
    for (const auto& c : cases) {
        int m = 0, d = 0;
        ScheduleEntry::CalculateEaster(c.year, m, d);
        // Month and day are joined into one number, 331 for 31 March, so that a single check shows
        // both.
        EXPECT_EQ(m * 100 + d, c.month * 100 + c.day) << c.year;
    }
}

// "head" counts weeks from the start of the month and "tail" from its end, with dow 0 as Sunday;
// offset then moves the result by days, across a month's edge if need be. The year is written as
// 0000 unless the holiday names one, and an unknown type gives 0000-00-00.
TEST_F(ScheduleEntryTest, ComputedHolidaysFallOnTheirDayInEveryTimeZone) {
    struct Case {
        int year, month, day; // "now"
        const char* holiday;
        const char* date;
    } cases[] = {
        // The fourth Thursday of November: the 1st is a Thursday in 2018, a
        // Friday in 2019; from December on it is next year's.
        { 2018, 6, 1, R"({"calc": {"type": "head", "week": 4, "dow": 4, "month": 11, "offset": 0}})", "0000-11-22" },
        { 2019, 6, 1, R"({"calc": {"type": "head", "week": 4, "dow": 4, "month": 11, "offset": 0}})", "0000-11-28" },
        { 2018, 12, 5, R"({"calc": {"type": "head", "week": 4, "dow": 4, "month": 11, "offset": 0}})", "0000-11-28" },
        // The day before the first Friday of March 2024 (the 1st) is in February.
        { 2024, 1, 10, R"({"calc": {"type": "head", "week": 1, "dow": 5, "month": 3, "offset": -1}})", "0000-02-29" },
        // The last Monday of May.
        { 2024, 1, 10, R"({"calc": {"type": "tail", "week": 1, "dow": 1, "month": 5, "offset": 0}})", "0000-05-27" },
        { 2025, 1, 10, R"({"calc": {"type": "tail", "week": 1, "dow": 1, "month": 5, "offset": 0}})", "0000-05-26" },
        { 2024, 1, 10, R"({"calc": {"type": "easter", "offset": -2}})", "0000-03-29" },
        { 2024, 1, 10, R"({"calc": {"type": "easter", "offset": 1}})", "0000-04-01" },
        // Past this year's, Easter is next year's.
        { 2024, 9, 1, R"({"calc": {"type": "easter", "offset": 0}})", "0000-04-20" },
        { 2024, 1, 10, R"({"month": 7, "day": 4})", "0000-07-04" },
        { 2024, 1, 10, R"({"year": 2024, "month": 7, "day": 4})", "2024-07-04" },
        { 2024, 1, 10, R"({"calc": {"type": "lunar", "offset": 0}})", "0000-00-00" },
    };
    // The zones lie on both sides of UTC. Mixing local and UTC dates would show as a date one day
    // off: local midnight in Kiritimati, 14 hours ahead, is still the day before in UTC.
    for (const char* zone : { "UTC", "America/Los_Angeles", "Pacific/Kiritimati", "Europe/Berlin" }) {
        ScopedTimeZone tz(zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + c.holiday);
            // Late evening is chosen because 23:30 in Los Angeles is already the next day in UTC.
            clock.setWall(localTime(c.year, c.month, c.day, 23, 30));
            ScheduleEntry e;
            EXPECT_EQ(e.DateFromLocaleHoliday(parse(c.holiday)), c.date);
        }
    }
}

TEST_F(ScheduleEntryTest, TextFormHoldsClockTimesAndDates) {
    ScheduleEntry e;
    // Six fields stop after the start time, and a line that short is refused.
    EXPECT_FALSE(e.LoadFromString("1,show,7,18,0,0"));
    // The fields are enabled, playlist, day, three for the start, three for the end, repeat, start
    // date, end date and stop type.
    ASSERT_TRUE(e.LoadFromString("1,show,8,18,30,0,23,0,0,1,2024-06-01,nonsense,2"));
    EXPECT_TRUE(e.enabled);
    EXPECT_EQ(e.playlist, "show");
    EXPECT_EQ(e.dayIndex, 8);
    EXPECT_EQ(e.startTimeStr, "18:30:00");
    EXPECT_EQ(e.endTimeStr, "23:00:00");
    EXPECT_TRUE(e.repeat);
    EXPECT_EQ(e.startDateInt, 20240601);
    // Unlike the JSON form, which refuses an unreadable date, the text form falls back to the
    // default end date, and the text it keeps has no dashes.
    EXPECT_EQ(e.endDateInt, 20991231);
    EXPECT_EQ(e.endDate, "20991231");
    EXPECT_EQ(e.stopType, 2);
}

// Pairs of one entry for today (the clock's day), as local texts.
std::vector<std::pair<std::string, std::string>> pairsForToday(ScheduleEntry& e, int& delta, time_t limit) {
    time_t now = PlaylistClock::NowSeconds();
    struct tm tm;
    localtime_r(&now, &tm);
    // Pairs left from an earlier call would otherwise mix with today's, as the same entry may be
    // expanded more than once.
    e.startEndTimes.clear();
    // tm_wday counts from Sunday as 0, as the day codes do. delta is passed by reference because
    // the expansion sets it to 0 once limit has passed.
    e.pushStartEndTimes(tm.tm_wday, delta, limit);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [s, t] : e.startEndTimes) {
        out.emplace_back(localText(s), localText(t));
    }
    return out;
}

ScheduleEntry loaded(const std::string& extra) {
    Json::Value j = entryJson(extra);
    ScheduleEntry e;
    // An entry that fails to load is reported here and still returned, so the pair checks of the
    // caller may fail as a consequence.
    EXPECT_TRUE(e.LoadFromJson(j)) << e.LoadError();
    return e;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

class ScheduleEntryZones : public ScheduleEntryTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The zone is in force before a test body runs, so the localTime calls there, which set the
    // clock, are already read in it.
    ScopedTimeZone tz{ GetParam() };
};

TEST_P(ScheduleEntryZones, OneDayExpandsIntoItsPairs) {
    clock.setWall(localTime(2024, 6, 19, 12));
    int delta = 0;
    // Repeat 1000 is 10 minutes: each pair ends one second before the next begins, and the third
    // is cut at the window's end, 18:25. At 6000, an hour, the first pair is cut there already. An
    // end earlier than the start belongs to the next day, and dates with year 0000 match in the
    // clock's year.
    struct Case {
        const char* extra;
        Pairs pairs;
    } cases[] = {
        { R"({})", { { "2024-06-19 18:00:00", "2024-06-19 22:00:00" } } },
        { R"({"endTime": "01:00:00"})", { { "2024-06-19 18:00:00", "2024-06-20 01:00:00" } } },
        // Today's window is over already.
        { R"({"startTime": "08:00", "endTime": "11:59:59"})", {} },
        { R"({"startTime": "18:00", "endTime": "18:25", "repeat": 1000})",
          { { "2024-06-19 18:00:00", "2024-06-19 18:09:59" },
            { "2024-06-19 18:10:00", "2024-06-19 18:19:59" },
            { "2024-06-19 18:20:00", "2024-06-19 18:25:00" } } },
        { R"({"startTime": "18:00", "endTime": "18:25", "repeat": 6000})",
          { { "2024-06-19 18:00:00", "2024-06-19 18:25:00" } } },
        { R"({"startDate": "2024-06-20"})", {} },
        { R"({"endDate": "2024-06-18"})", {} },
        { R"({"startDate": "0000-06-19", "endDate": "0000-06-19"})",
          { { "2024-06-19 18:00:00", "2024-06-19 22:00:00" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        ScheduleEntry e = loaded(c.extra);
        // Comparing local texts instead of time_t values lets one table serve all the zones.
        EXPECT_EQ(pairsForToday(e, delta, 0), c.pairs);
    }
}

// Start and end are shifted separately. Each moves by delta only if it is still ahead of the
// clock, 18:30 here, and falls before the limit, so a window can grow or shrink.
TEST_P(ScheduleEntryZones, TimeShiftMovesOnlyWhatFallsBeforeItsLimit) {
    clock.setWall(localTime(2024, 6, 19, 18, 30));
    ScheduleEntry e = loaded(R"({"startTime": "18:00", "endTime": "19:00"})");
    int delta = 600;
    // The start has passed and stays; the end moves.
    EXPECT_EQ(pairsForToday(e, delta, localTime(2024, 6, 19, 19, 30)),
              (Pairs{ { "2024-06-19 18:00:00", "2024-06-19 19:10:00" } }));
    // Here the start, 19:00, lies before the 19:30 limit and moves by 600 seconds to 19:10, while
    // the end at 20:00 lies beyond it and stays.
    ScheduleEntry later = loaded(R"({"startTime": "19:00", "endTime": "20:00"})");
    EXPECT_EQ(pairsForToday(later, delta, localTime(2024, 6, 19, 19, 30)),
              (Pairs{ { "2024-06-19 19:10:00", "2024-06-19 20:00:00" } }));
    // Expanding an entry must not use up the shift, since the entries after it need the same one.
    EXPECT_EQ(delta, 600);
    // Once the limit has passed the shift is dropped.
    EXPECT_EQ(pairsForToday(later, delta, localTime(2024, 6, 19, 18, 0)),
              (Pairs{ { "2024-06-19 19:00:00", "2024-06-19 20:00:00" } }));
    EXPECT_EQ(delta, 0);
}

// Kolkata is half an hour off the full hours and Lord Howe changes its clocks by half an hour,
// which catches arithmetic in whole hours. The slashes in the names are not allowed in test names,
// hence the name generator.
INSTANTIATE_TEST_SUITE_P(TimeZones, ScheduleEntryZones,
                         ::testing::Values("UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe",
                                           "Asia/Kolkata"),
                         zuvtest::ZoneTestName());

// The elapsed time differs from the clock time in each case: New York's window lasts 10 hours
// instead of 9, Berlin's 7 instead of 8, and Lord Howe's 6 instead of 5 and a half.
TEST_F(ScheduleEntryTest, WindowsOverADaylightSavingChangeKeepTheirClockTimes) {
    struct Case {
        const char* zone;
        int year, month, day;
        const char* extra;
        Pairs pairs;
    } cases[] = {
        // Summer time ends in the night: the end is 03:00 by the clock, not
        // 24 hours after 03:00 of the day before.
        { "America/New_York",
          2024,
          11,
          2,
          R"({"startTime": "18:00", "endTime": "03:00"})",
          { { "2024-11-02 18:00:00", "2024-11-03 03:00:00" } } },
        { "Europe/Berlin",
          2024,
          3,
          30,
          R"({"startTime": "20:00", "endTime": "04:00"})",
          { { "2024-03-30 20:00:00", "2024-03-31 04:00:00" } } },
        { "Australia/Lord_Howe",
          2024,
          4,
          6,
          R"({"startTime": "21:00", "endTime": "02:30"})",
          { { "2024-04-06 21:00:00", "2024-04-07 02:30:00" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // The zone must be set before localTime is called below, and it is put back at the end of
        // each round.
        ScopedTimeZone tz(c.zone);
        clock.setWall(localTime(c.year, c.month, c.day, 12));
        ScheduleEntry e = loaded(c.extra);
        int delta = 0;
        EXPECT_EQ(pairsForToday(e, delta, 0), c.pairs);
    }
}

// Day 0 is 15 July 2013. Odd and even days are told apart by this number, so a day counted twice
// or skipped would swap them from then on.
TEST(ScheduleDayNumbers, CountLocalCalendarDays) {
    for (const char* zone : { "UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe" }) {
        SCOPED_TRACE(zone);
        ScopedTimeZone tz(zone);
        EXPECT_EQ(ScheduleDayNumber(localTime(2013, 7, 15, 0, 0, 1)), 0);
        EXPECT_EQ(ScheduleDayNumber(localTime(2013, 7, 16, 23, 59, 59)), 1);
        EXPECT_EQ(ScheduleDayNumber(localTime(2014, 7, 15, 12)), 365);
        // Just after midnight in summer time the day is already the new one.
        EXPECT_EQ(ScheduleDayNumber(localTime(2024, 7, 10, 0, 30)), ScheduleDayNumber(localTime(2024, 7, 9, 12)) + 1);
        // The number must hold from just after midnight until late evening. In Berlin 00:30 in
        // July is 22:30 UTC of the day before, so counting UTC days would split this day in two.
        EXPECT_EQ(ScheduleDayNumber(localTime(2024, 7, 10, 0, 30)), ScheduleDayNumber(localTime(2024, 7, 10, 23)));
        // And days go on alternating across a change and a year end.
        EXPECT_EQ(ScheduleDayNumber(localTime(2024, 3, 31, 12)) - ScheduleDayNumber(localTime(2024, 3, 30, 12)), 1);
        // Only twenty minutes lie between these two times, so the count has to follow the calendar
        // date and not the hours elapsed.
        EXPECT_EQ(ScheduleDayNumber(localTime(2025, 1, 1, 0, 10)) - ScheduleDayNumber(localTime(2024, 12, 31, 23, 50)),
                  1);
    }
}

} // namespace
