/*
 * Lets a port's current be read from a channel of a sensor source. The factory looks the source up
 * by id, checks the channel, builds the monitor and enables the channel; the monitor then passes
 * on the source's stored value. The source is not owned and must outlive the monitor.
 */
#include "SensorCurrentMonitor.h"

#include "SensorJson.h"
#include "SensorSource.h"
#include "Sensors.h"
#include "Warnings.h"
#include "log.h"

SensorCurrentMonitor::SensorCurrentMonitor(const Json::Value& currentSensor, SensorSource* source) :
    CurrentMonitorBase(currentSensor),
    m_source(source),
    m_channel(sensorjson::integer(currentSensor, "channel", 0)) {
}

float SensorCurrentMonitor::getRawValue() {
    return m_source ? (float)m_source->getValue(m_channel) : 0.0f;
}

std::unique_ptr<CurrentMonitorBase> MakeSensorCurrentMonitor(Sensors& sensors, const std::string& portName,
                                                             const Json::Value& currentSensor) {
    const std::string id = sensorjson::text(currentSensor, "sensor");
    // An empty id skips the lookup and ends in the same warning as an unknown one.
    SensorSource* source = id.empty() ? nullptr : sensors.getSensorSource(id);
    if (!source) {
        const std::string msg = "The current sensor of " + portName + " names no sensor source \"" + id + "\"";
        LogWarn(VB_CHANNELOUT, "%s\n", msg.c_str());
        WarningHolder::AddWarning(msg);
        return nullptr;
    }
    const Json::Value* channel = sensorjson::member(currentSensor, "channel");
    // A missing "channel" is accepted and means 0. A wrong type has to be refused here, because
    // the constructor would quietly read it as channel 0.
    if (channel && (!channel->isInt() || channel->asInt() < 0)) {
        const std::string msg = "The current sensor of " + portName + " has no valid \"channel\"";
        LogWarn(VB_CHANNELOUT, "%s\n", msg.c_str());
        WarningHolder::AddWarning(msg);
        return nullptr;
    }
    auto monitor = std::make_unique<SensorCurrentMonitor>(currentSensor, source);
    source->enable(monitor->channel());
    return monitor;
}
