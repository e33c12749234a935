// Sun times: known values, an independent almanac (python3-astral) for a
// table of places and dates, and the clock times schedule entries take.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ScheduleEntry.h"
#include "SunRise.h"
#include "common.h"
#include "player/PlaylistTestSupport.h"
#include "schedule/ScheduleTestSupport.h"
#include "settings.h"
#include "support/CurlClient.h"

using zuvtest::localTime;
using zuvtest::ScopedTimeZone;
using zuvtest::utcTime;

namespace {

TEST(SunRise, KnownRiseAndSetAtFiftyOneAndAHalfNorth) {
    struct Case {
        TwilightType kind;
        time_t rise, set;
    } cases[] = {
        { TWILIGHT_NONE, utcTime(2024, 6, 21, 3, 42, 48), utcTime(2024, 6, 21, 20, 21, 2) },
        { TWILIGHT_CIVIL, utcTime(2024, 6, 21, 2, 55, 3), utcTime(2024, 6, 21, 21, 8, 46) },
    };
    for (const auto& c : cases) {
        SunRise sun;
        sun.calculate(51.5, 0.0, utcTime(2024, 6, 21, 12), c.kind);
        EXPECT_TRUE(sun.hasRise);
        EXPECT_TRUE(sun.hasSet);
        EXPECT_EQ(sun.riseTime, c.rise) << c.kind;
        EXPECT_EQ(sun.setTime, c.set) << c.kind;
        EXPECT_TRUE(sun.isVisible);
        EXPECT_NEAR(sun.riseAzimuth, 360 - sun.setAzimuth, 1.0) << "rise and set mirror about north";
    }
}

TEST(SunRise, EventsAreTheOnesNearestTheMoment) {
    // The window runs from 16:00 the day before: the evening before is
    // nearer than this evening.
    SunRise sun;
    sun.calculate(51.5, 0.0, utcTime(2024, 6, 21, 4), TWILIGHT_NONE);
    EXPECT_EQ(sun.riseTime, utcTime(2024, 6, 21, 3, 42, 48));
    EXPECT_EQ(sun.setTime, utcTime(2024, 6, 20, 20, 20, 50));
}

TEST(SunRise, NoSetInTheMidnightSun) {
    SunRise sun;
    sun.calculate(70.0, 20.0, utcTime(2024, 6, 21, 11), TWILIGHT_NONE);
    EXPECT_FALSE(sun.hasSet);
    EXPECT_FALSE(sun.hasRise);
    EXPECT_EQ(sun.setTime, 0);
    EXPECT_TRUE(sun.isVisible);
}

// Places and dates checked against python3-astral, which computes the
// sun's position by a different (NOAA) method: within two minutes, and
// within five far north, where the sun crosses the horizon at so shallow an
// angle that the low-precision coordinates move the crossing by minutes.
TEST(SunRise, AgreesWithAnIndependentAlmanac) {
    struct Place {
        const char* name;
        double lat, lon;
        int year, month, day;
        int tolerance;
    } places[] = {
        { "London", 51.5074, -0.1278, 2024, 6, 21, 120 },       { "Sydney", -33.8688, 151.2093, 2024, 12, 21, 120 },
        { "New York", 40.7128, -74.006, 2024, 3, 10, 120 },     { "Singapore", 1.3521, 103.8198, 2024, 9, 1, 120 },
        { "Cape Town", -33.9249, 18.4241, 2024, 7, 1, 120 },    { "Quito", -0.1807, -78.4678, 2025, 1, 1, 120 },
        { "Honolulu", 21.3069, -157.8583, 2023, 2, 28, 120 },   { "Auckland", -36.8485, 174.7633, 2024, 4, 7, 120 },
        { "Berlin", 52.52, 13.405, 2024, 10, 27, 120 },         { "Reykjavik", 64.1466, -21.9426, 2024, 3, 20, 300 },
        { "Anchorage", 61.2181, -149.9003, 2024, 10, 15, 300 },
    };
    std::ostringstream script;
    script << "import astral, datetime\n"
           << "def epoch(d): return int(d.timestamp())\n";
    for (const auto& p : places) {
        script << "l = astral.Location(('p', 'r', " << p.lat << ", " << p.lon << ", 'UTC', 0))\n"
               << "s = l.sun(date=datetime.date(" << p.year << ", " << p.month << ", " << p.day << "), local=False)\n"
               << "print(epoch(s['noon']), epoch(s['sunrise']), epoch(s['sunset']), epoch(s['dawn']), "
                  "epoch(s['dusk']))\n";
    }
    int status = -1;
    std::string out = zuvtest::runProgram({ "/usr/bin/python3", "-c", script.str() }, &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    for (const auto& p : places) {
        SCOPED_TRACE(p.name);
        long long noon = 0, rise = 0, set = 0, dawn = 0, dusk = 0;
        ASSERT_TRUE(lines >> noon >> rise >> set >> dawn >> dusk) << out;
        SunRise sun;
        sun.calculate(p.lat, p.lon, (time_t)noon, TWILIGHT_NONE);
        EXPECT_NEAR((double)sun.riseTime, (double)rise, p.tolerance);
        EXPECT_NEAR((double)sun.setTime, (double)set, p.tolerance);
        sun.calculate(p.lat, p.lon, (time_t)noon, TWILIGHT_CIVIL);
        EXPECT_NEAR((double)sun.riseTime, (double)dawn, p.tolerance);
        EXPECT_NEAR((double)sun.setTime, (double)dusk, p.tolerance);
    }
}

class SunTimesOfEntries : public ::testing::Test {
protected:
    zuvtest::ScopedSunLocation location{ "51.5", "0" };

    // The clock time an entry takes for the event of the local day of when.
    std::string clockTime(time_t when, const std::string& name, int offset, time_t* moved = nullptr) {
        ScheduleEntry e;
        int h = 0, m = 0, s = 0;
        e.GetTimeFromSun(when, name, offset, h, m, s);
        if (moved) {
            *moved = when;
        }
        char buf[16];
        snprintf(buf, sizeof(buf), "%02d:%02d:%02d", h, m, s);
        return buf;
    }
};

TEST_F(SunTimesOfEntries, EventsWithOffsetsBecomeClockTimesOfTheDay) {
    ScopedTimeZone tz("Europe/London");
    const time_t noon = localTime(2024, 6, 21, 12);
    struct Case {
        const char* name;
        int offset;
        const char* time; // summer time: UTC + 1
    } cases[] = {
        { "SunRise", 0, "04:42:48" },  { "SunSet", 0, "21:21:01" }, { "SunSet", 30, "21:51:01" },
        { "Dawn", 0, "03:55:03" },     { "Dusk", -15, "21:53:45" }, { "SunRise", -300, "08:00:00" },
        { "SunSet", 180, "20:00:00" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.offset));
        time_t moved = 0;
        EXPECT_EQ(clockTime(noon, c.name, c.offset, &moved), c.time);
        EXPECT_EQ(zuvtest::localText(moved), std::string("2024-06-21 ") + c.time);
    }
}

TEST_F(SunTimesOfEntries, WithoutASetTheEntryFallsBackToEightInTheMorning) {
    SetSetting("Latitude", "70");
    SetSetting("Longitude", "20");
    ScopedTimeZone tz("Europe/Oslo");
    EXPECT_EQ(clockTime(localTime(2024, 6, 21, 12), "SunSet", 0), "08:00:00");
}

// A Sydney user in a locale that writes the decimal comma: the settings
// file holds "-33,87" and "151,21". A "SunSet" entry starts at Sydney's
// sunset (about 20:03 in mid-December), as with the coordinates written
// with a point, not at another place's.
TEST_F(SunTimesOfEntries, CoordinatesWithADecimalCommaAreThePlaceMeant) {
    ScopedTimeZone tz("Australia/Sydney");
    const time_t noon = localTime(2024, 12, 17, 12);
    for (const auto& [lat, lon] : { std::pair{ "-33,87", "151,21" }, std::pair{ "-33.87", "151.21" } }) {
        SCOPED_TRACE(std::string(lat) + " " + lon);
        SetSetting("Latitude", lat);
        SetSetting("Longitude", lon);
        EXPECT_EQ(clockTime(noon, "SunSet", 0), "20:03:24");
    }
}

// SetSetting refuses such values; one that reaches the store all the same
// is read without harm.
TEST_F(SunTimesOfEntries, CoordinatesThatAreNoNumbersAreReported) {
    double lat = 0, lon = 0;
    std::string error;
    bool defaults = false;
    EXPECT_TRUE(ScheduleCoordinates(lat, lon, error, &defaults));
    EXPECT_FALSE(defaults);
    EXPECT_DOUBLE_EQ(lat, 51.5);
    struct Case {
        const char* lat;
        const char* lon;
        bool ok;
    } cases[] = { { "north", "0", false },  { "51.5", "2x", false },     { "91", "0", false },
                  { "0", "-181", false },   { " -33.9 ", "18.4", true }, { "", "18.4", true },
                  { "-33,9", "18,4", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lat) + "/" + c.lon);
        SettingsConfig::Instance().Set("Latitude", c.lat);
        SettingsConfig::Instance().Set("Longitude", c.lon);
        error.clear();
        EXPECT_EQ(ScheduleCoordinates(lat, lon, error), c.ok) << error;
        EXPECT_EQ(error.empty(), c.ok);
    }
}

} // namespace
