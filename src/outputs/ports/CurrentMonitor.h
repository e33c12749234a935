#pragma once

#include <json/value.h>

#include "SystemHandles.h"

// How one output port's current draw is read. The port's current in
// milliamperes is max(0, raw − offset) × scale, with "scale" (1.0) and
// "offset" (0.0) from the port's "currentSensor" object.
class CurrentMonitorBase {
public:
    explicit CurrentMonitorBase(const Json::Value& currentSensor);
    virtual ~CurrentMonitorBase();
    CurrentMonitorBase(const CurrentMonitorBase&) = delete;
    CurrentMonitorBase& operator=(const CurrentMonitorBase&) = delete;

    // The reading before offset and scale; 0 when nothing can be read.
    virtual float getRawValue() = 0;

    // Never negative: a reading below the offset is 0 mA.
    float current();

    float scale = 1.0f;
    float offset = 0.0f;
};

// A current as the whole milliamperes of the port report: rounded, never
// negative, and a current beyond what the report's integer holds (a broken
// reading or scale) is its largest value rather than a wrapped negative
// one, which would read as no current at all.
int ReportedMilliamps(float current) noexcept;

// A current published as a decimal number in a file ("path"), read three
// times and averaged.
class FileCurrentMonitor : public CurrentMonitorBase {
public:
    explicit FileCurrentMonitor(const Json::Value& currentSensor);
    float getRawValue() override;

private:
    FileDescriptor m_file;
};
