#pragma once

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>

#include "settings.h"

namespace zuvtest {

// The process's time zone for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old) {
            m_old = old;
        }
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// The broken-down form of a calendar date and clock time, with daylight
// saving left for mktime to find.
inline struct tm civilTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return tm;
}

// A local clock time of the current time zone.
inline time_t localTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm tm = civilTime(year, month, day, hour, minute, second);
    return mktime(&tm);
}

// A clock time in UTC.
inline time_t utcTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm tm = civilTime(year, month, day, hour, minute, second);
    return timegm(&tm);
}

// A local clock time of the time zone tz, the process's zone left as it was.
inline time_t zoneTime(const std::string& tz, int year, int month, int day, int hour = 0, int minute = 0,
                       int second = 0) {
    ScopedTimeZone zone(tz);
    return localTime(year, month, day, hour, minute, second);
}

// "YYYY-MM-DD HH:MM:SS" of a time in the current time zone.
inline std::string localText(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Test names for cases run in each of a list of time zones: the zone's name
// with everything but letters and digits made "_".
struct ZoneTestName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        std::string n = info.param;
        for (auto& ch : n) {
            if (!isalnum((unsigned char)ch)) {
                ch = '_';
            }
        }
        return n;
    }
};

// The site's latitude and longitude settings for the life of the object,
// cleared after it.
class ScopedSunLocation {
public:
    ScopedSunLocation(const std::string& latitude, const std::string& longitude) {
        SetSetting("Latitude", latitude);
        SetSetting("Longitude", longitude);
    }
    ~ScopedSunLocation() {
        SetSetting("Latitude", "");
        SetSetting("Longitude", "");
    }
    ScopedSunLocation(const ScopedSunLocation&) = delete;
    ScopedSunLocation& operator=(const ScopedSunLocation&) = delete;
};

} // namespace zuvtest
