#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace zuvtest {

// The process's time zone for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// A local clock time of the current time zone.
inline time_t localTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// "YYYY-MM-DD HH:MM:SS" of a time in the current time zone.
inline std::string localText(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace zuvtest
