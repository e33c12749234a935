/*
 * Turns raw sensor readings into a current by a configured offset and scale, with a monitor that
 * reads its raw value from a file as decimal text. The file is opened once and kept open between
 * readings.
 */
#include "CurrentMonitor.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "JsonFieldReader.h"

namespace {

float numberOr(const Json::Value& object, const char* key, float def) {
    const Json::Value* v = JsonMember(object, key);
    return v && v->isNumeric() ? v->asFloat() : def;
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
    // The offset is in raw units and comes off before scaling: raw 110, offset 10 and scale 2 give
    // 200.
    const float above = getRawValue() - offset;
    return above > 0.0f ? above * scale : 0.0f;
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
        // At most 12 bytes are read, so the last byte stays zero and ends the text for strtol.
        char buf[13] = {};
        // Read errors leave the zeroed buffer, which reads as 0.
        if (pread(m_file.get(), buf, 12, 0) < 0) {
            buf[0] = '\0';
        }
        sum += strtol(buf, nullptr, 10);
    }
    // Dividing by a float keeps the fraction: 10, 10 and 11 average to about 10.33.
    return sum / 3.0f;
}
