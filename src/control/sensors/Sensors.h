#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "Reactor.h"
#include "SensorReadBudget.h"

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
//
// In the daemon the devices are read on a thread of their own ("ZUV-Sensors",
// Start): a converter that stalls must hold up neither the status document
// nor the shutdown. Each update of a source and each sensor's read has a
// time budget there, and Close ends a read in progress.
class Sensors {
public:
    static Sensors INSTANCE;

    Sensors();
    ~Sensors();
    Sensors(const Sensors&) = delete;
    Sensors& operator=(const Sensors&) = delete;

    // One thermal sensor per thermal zone of the board. The zones are read
    // within one read budget for all: one whose type or temperature does
    // not answer is skipped with a warning naming it.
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
    // Warnings name the sensor by `item` and its label. Nothing waits for a
    // device: I2C sensors whose value file is missing are looked for on
    // the buses by detectDevices.
    std::unique_ptr<Sensor> createSensor(const Json::Value& description, const std::string& item = "Sensor");

    // The first source with that id; "iio" is made on demand (iio device 0).
    SensorSource* getSensorSource(const std::string& id);

    // Before the main loop: from the last source to the first, so a
    // multiplexer takes over the descriptor of the source it reads.
    void Init(Reactor& reactor);
    // Reads every source and sensor every periodMS on the sensor thread,
    // each update or read for at most budgetMS; waits at most a budget,
    // less what DetectHWSensors spent of it, for the first round, so the
    // first report has values. The I2C sensors that need it are looked for
    // on that thread after its first reads (detectDevices), and read at
    // once when found. Call after Init, once the lists are complete.
    // Nothing without sources or sensors.
    void Start(int periodMS = kReadPeriodMS, int budgetMS = kReadBudgetMS);
    bool isReading() const noexcept { return m_reading.load(std::memory_order_acquire); }
    // Once Close began to end the sensor thread.
    bool isStopping() const noexcept { return m_stop.requested(); }
    // Refreshes every source now. While the sensor thread reads them, an
    // update that is not forced is left to it (its next round comes soon
    // enough for a report); a forced one (fresh samples for the pixel count)
    // is made on the caller's thread, each source within a read budget.
    void updateSensorSources(bool force);
    void lockToGroup(int group);

    // Appends each sensor's report to document["sensors"]; nothing at all
    // without sensors. While the sensor thread reads, the last values it
    // read, at once; otherwise each sensor is read now (the I2C devices
    // are looked for first, once).
    void reportSensors(Json::Value& document);
    // Looks for the devices of the I2C sensors whose value file was
    // missing (DetectI2CSensors), once; the stop ends it. True when there
    // were any to look for.
    bool detectDevices();
    bool hasSensors() const noexcept { return !m_sensors.empty(); }
    size_t sensorCount() const noexcept { return m_sensors.size(); }
    size_t sourceCount() const noexcept { return m_sources.size(); }

    // Ends the sensor thread (and a read it is in), then deletes the
    // sensors; the sources stay until the registry goes.
    void Close();

    static constexpr int kReadPeriodMS = 1000;
    static constexpr int kReadBudgetMS = 1000;

private:
    std::unique_ptr<SensorSource> createSource(const Json::Value& description, const std::string& item);
    std::unique_ptr<Sensor> makeSensor(const Json::Value& description, const std::string& item);
    void stopReading();
    void readRound(int budgetMS);

    // The sensor thread's schedule; its reads end when m_stop is requested.
    std::thread m_reader;
    std::atomic<bool> m_reading{ false };
    SensorStop m_stop;
    std::mutex m_readerLock;
    std::condition_variable m_readerWake;
    bool m_firstRoundDone = false; // guarded by m_readerLock
    int m_startSpentMS = 0;        // of the start's budget, by DetectHWSensors (main thread)
    std::mutex m_detectLock;
    bool m_detected = false; // guarded by m_detectLock

    std::vector<std::unique_ptr<Sensor>> m_sensors;
    std::vector<std::unique_ptr<SensorSource>> m_sources;
};
