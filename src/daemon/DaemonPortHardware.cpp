/*
 * Stateless forwarding from the port monitor's hardware interface to two process-wide singletons,
 * the GPIO manager and the sensor registry, so all instances act on the same pins and sensors.
 */
#include "DaemonPortHardware.h"

#include "SensorCurrentMonitor.h"
#include "SensorSource.h"
#include "Sensors.h"
#include "Warnings.h"
#include "gpio.h"
#include "log.h"

void DaemonPortHardware::watchPin(const PinCapabilities* pin, std::function<bool(int)> callback) {
    GPIOManager::INSTANCE.AddGPIOCallback(pin, callback);
}

std::unique_ptr<CurrentMonitorBase> DaemonPortHardware::sensorCurrentMonitor(const std::string& portName,
                                                                             const Json::Value& currentSensor) {
    // The caller owns the monitor, which is built on the same registry that updateSensorSources
    // and lockSensorsToGroup act on.
    return MakeSensorCurrentMonitor(Sensors::INSTANCE, portName, currentSensor);
}

void DaemonPortHardware::updateSensorSources(bool force) {
    Sensors::INSTANCE.updateSensorSources(force);
}

void DaemonPortHardware::lockSensorsToGroup(int group) {
    Sensors::INSTANCE.lockToGroup(group);
}
