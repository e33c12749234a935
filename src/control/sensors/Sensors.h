#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "Reactor.h"

class Sensor;
class SensorSource;

// The registry of sensors (one reported value each) and sensor sources
// (multi-channel converters), made from the JSON descriptions of the cape
// (media tmp/cape-sensors.json, sources and sensors) and of the user
// (config/sensors.json, sensors only), plus the board's thermal zones.
//
// Threads: the lists are filled on the main thread before the main loop and
// the HTTP server start, and stay unchanged until Close, which runs after
// both stopped; so readers take no lock. Each sensor and source serialises
// its own reads.
class Sensors {
public:
    static Sensors INSTANCE;

    Sensors();
    ~Sensors();
    Sensors(const Sensors&) = delete;
    Sensors& operator=(const Sensors&) = delete;

    // One thermal sensor per thermal zone of the board.
    void DetectHWSensors();
    // Loads a description file: its "sensorSources" (only when withSources)
    // and then its "sensors". A missing file is nothing; one that is not a
    // JSON object is a warning naming it.
    void addSensorFile(const std::string& path, const std::string& name, bool withSources);
    // "ads7828"/"ads7830", "iio" and "mux"; a bad description is a warning
    // naming it, and it is skipped. `origin` names the file in warnings.
    void addSensorSources(const Json::Value& list, const std::string& origin = "sensorSources");
    void addSensors(const Json::Value& list, const std::string& origin = "sensors");
    // "i2c", "ain" or "sensor"; null (with a warning) for anything else.
    std::unique_ptr<Sensor> createSensor(const Json::Value& description, const std::string& item = "Sensor");

    // The first source with that id; "iio" is made on demand (iio device 0).
    SensorSource* getSensorSource(const std::string& id);

    // Before the main loop: from the last source to the first, so a
    // multiplexer takes over the descriptor of the source it reads.
    void Init(Reactor& reactor);
    void updateSensorSources(bool force);
    void lockToGroup(int group);

    // Appends each sensor's report to document["sensors"]; nothing at all
    // without sensors.
    void reportSensors(Json::Value& document);
    bool hasSensors() const noexcept { return !m_sensors.empty(); }
    size_t sensorCount() const noexcept { return m_sensors.size(); }
    size_t sourceCount() const noexcept { return m_sources.size(); }

    // Deletes the sensors; the sources stay until the registry goes.
    void Close();

private:
    std::unique_ptr<SensorSource> createSource(const Json::Value& description, const std::string& item);

    std::vector<std::unique_ptr<Sensor>> m_sensors;
    std::vector<std::unique_ptr<SensorSource>> m_sources;
};
