/*
 * Turns a port's raw current reading into milliamperes by offset and scale, and limits the result
 * to what a report's integer can hold. FileCurrentMonitor supplies the raw value from a file it
 * keeps open.
 */
#include "CurrentMonitor.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "JsonFieldReader.h"

namespace {

// A missing key and a value that is not a number, such as a quoted one, both give the default.
float numberOr(const Json::Value& object, const char* key, float def) {
    const Json::Value* v = JsonMember(object, key);
    if (!v || !v->isNumeric()) {
        return def;
    }
    // A number beyond a float would not convert: it takes the largest.
    return (float)std::clamp(v->asDouble(), -(double)FLT_MAX, (double)FLT_MAX);
}

std::string pathOf(const Json::Value& object) {
    const Json::Value* v = JsonMember(object, "path");
    return v && v->isString() ? v->asString() : std::string();
}

} // namespace

CurrentMonitorBase::CurrentMonitorBase(const Json::Value& currentSensor) :
    scale(numberOr(currentSensor, "scale", 1.0f)),
    offset(numberOr(currentSensor, "offset", 0.0f)) {
}

CurrentMonitorBase::~CurrentMonitorBase() = default;

float CurrentMonitorBase::current() {
    const float above = getRawValue() - offset;
    // A raw value of 1200 with offset 200 and scale 0.5 gives 500.
    return above > 0.0f ? above * scale : 0.0f;
}

int ReportedMilliamps(float current) noexcept {
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(current > 0.0f)) {
        return 0;
    }
    // 2^31 as a float: every float below it rounds to an int.
    if (current >= 2147483648.0f) {
        return INT_MAX;
    }
    return (int)std::lround(current);
}

FileCurrentMonitor::FileCurrentMonitor(const Json::Value& currentSensor) :
    CurrentMonitorBase(currentSensor),
    m_file(::open(pathOf(currentSensor).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
}

float FileCurrentMonitor::getRawValue() {
    if (!m_file.valid()) {
        return 0.0f;
    }
    long sum = 0;
    for (int i = 0; i < 3; ++i) {
        // Twelve bytes at most are read, so the last byte stays the terminator strtol needs.
        // Reading at offset 0 fetches the number from its start each time.
        char buf[13] = {};
        // Read errors leave the zeroed buffer, which reads as 0.
        if (pread(m_file.get(), buf, 12, 0) < 0) {
            buf[0] = '\0';
        }
        sum += strtol(buf, nullptr, 10);
    }
    return sum / 3.0f;
}
