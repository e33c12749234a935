/*
 * Builds the lists of sensor sources and sensors from JSON descriptions and the board's thermal
 * zones, then reads them on a schedule or on the caller's thread. A description is checked before
 * its object is built, and a bad one is skipped with a warning while the rest load. Sources must
 * be loaded before what reads them, since sensors and multiplexers look them up by id among those
 * built so far. Each reading pass updates the sources first, so that the sensors after them work
 * from fresh channel values. All reads carry m_stop, which stays requested once set, so reading
 * cannot be started again.
 */
#include "Sensors.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>

#include <unistd.h>

#include "ADS7828Sensor.h"
#include "ExceptionBoundary.h"
#include "FileWarnings.h"
#include "I2CSensor.h"
#include "IIOSensorSource.h"
#include "JsonFieldReader.h"
#include "MonotonicTime.h"
#include "MuxSensorSource.h"
#include "PinCapabilities.h"
#include "Sensor.h"
#include "SensorJson.h"
#include "SystemRoot.h"
#include "ThreadScheduling.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"

using namespace sensorjson;

Sensors Sensors::INSTANCE;

namespace {

// Describing the item lets a user find it in a file of many.
void skipItem(const std::string& item, const std::string& problem) {
    // The log and the warning list get the same text, for example "sensors, sensor 2: is not an
    // object; it is skipped".
    const std::string msg = item + ": " + problem + "; it is skipped";
    LogWarn(VB_GENERAL, "%s\n", msg.c_str());
    WarningHolder::AddWarning(msg);
}

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// A member's value as the user wrote it, for warnings.
std::string JsonText(const Json::Value* v) {
    if (!v) {
        return "(none)";
    }
    if (v->isString()) {
        return quoted(v->asString());
    }
    // Line ends after the value would break the one-line warning, so they are cut.
    std::string text = SaveJsonToString(*v, "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

bool isDigits(const std::string& s) {
    // std::all_of is true for an empty range, hence the separate test for empty text. "12" passes;
    // "-1" and "1000" do not.
    return !s.empty() && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The members every description may carry, checked for type; empty when
// all are fine.
std::string commonProblem(const Json::Value& d) {
    // An absent member is fine, as all of these are optional; only the first problem found is
    // reported.
    for (const char* key : { "label", "prefix", "postfix", "valueType" }) {
        const Json::Value* v = member(d, key);
        if (v && !v->isString()) {
            return quoted(key) + " is not a text";
        }
    }
    if (const Json::Value* p = member(d, "precision")) {
        // The type is tested before asInt, which throws for a value that does not convert, such as
        // a text.
        if (!p->isInt()) {
            return "precision is not a whole number";
        }
        if (p->asInt() < 0 || p->asInt() > 15) {
            return "precision " + std::to_string(p->asInt()) + " is not between 0 and 15";
        }
    }
    return std::string();
}

std::string numbersProblem(const Json::Value& d, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const Json::Value* v = member(d, key);
        // A number written in quotes, such as "2.5", is refused as well.
        if (v && !v->isNumeric()) {
            return quoted(key) + " is not a number";
        }
    }
    return std::string();
}

// "0x4A" or 74.
bool sourceAddress(const Json::Value& d, int& address) {
    // False covers both a missing address and an unusable one; the caller's warning shows the
    // value, or "(none)".
    const Json::Value* v = member(d, "i2cAddress");
    if (!v) {
        return false;
    }
    if (v->isString()) {
        return ParseI2CAddress(v->asString(), address);
    }
    // A plain number must fit the 7 bits of an I2C address: 74 is taken as 0x4A, 128 is refused.
    if (v->isInt() && v->asInt() >= 0 && v->asInt() <= 0x7F) {
        address = v->asInt();
        return true;
    }
    return false;
}

// A sensor in warnings: its entry in the file, and its label.
std::string sensorName(const std::string& item, const Json::Value& d) {
    const std::string label = text(d, "label");
    // With the label "Fan", "sensors, sensor 2" becomes "sensors, sensor 2 (Fan)".
    return label.empty() ? item : item + " (" + label + ")";
}

// The label of a zone from its type file ("CPU: " without one); false when
// the file is there but has nothing to read within the budget.
bool zoneLabel(const std::string& typePath, std::string& label) {
    FileDescriptor fd(OpenDeviceFile(typePath));
    // A zone without a readable type file is still worth reporting, so this is a success with a
    // default label, not a failure.
    if (!fd.valid()) {
        label = "CPU: ";
        return true;
    }
    // The file was opened so that a read does not wait, so the wait happens here, where the budget
    // and the stop can end it.
    if (!SensorReadBudget::WaitReadable(fd.get())) {
        return false;
    }
    char buf[31] = {};
    // At most 30 characters are taken. The test on n keeps an error's -1 from turning into a huge
    // length.
    ssize_t n = ::read(fd.get(), buf, 30);
    std::string type(buf, n > 0 ? (size_t)n : 0);
    // Only the part before the first dash or line end counts: "cpu-thermal" becomes "cpu", and in
    // the end "CPU: ".
    type = type.substr(0, type.find_first_of("-\n\r"));
    // The character is passed as unsigned because toupper is undefined for negative values other
    // than EOF.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return (char)toupper(c); });
    // The suffixes are compared after the change to upper case, and the lengths cut are their own:
    // "soc_thermal_zone" loses 13 characters and leaves "SOC", "gpu_thermal" loses 8 and leaves
    // "GPU".
    if (endsWith(type, "_THERMAL_ZONE")) {
        type.resize(type.size() - 13);
    } else if (endsWith(type, "_THERMAL")) {
        type.resize(type.size() - 8);
    }
    label = type + ": ";
    return true;
}

} // namespace

Sensors::Sensors() = default;

Sensors::~Sensors() {
    // Destroying a std::thread that is still joinable ends the process, so the thread is joined
    // before the members go.
    stopReading();
}

void Sensors::DetectHWSensors() {
    // This runs before the API answers: the zones share one budget, so
    // however many do not answer, the start is held up by one budget; what
    // they spend of it is not waited again for the first reads (Start).
    const int64_t began = MonotonicMS();
    SensorReadBudget budget(m_stop, kReadBudgetMS);
    // Zones are tried by number from 0, and the first number without a temperature file ends the
    // search; a zone that exists but does not answer is only passed over.
    for (int n = 0;; ++n) {
        const std::string name = "thermal_zone" + std::to_string(n);
        const std::string zone = SystemPath("/sys/class/thermal/" + name);
        if (!FileExists(zone + "/temp")) {
            break;
        }
        const std::string late = " did not answer within " + std::to_string(kReadBudgetMS) + " ms";
        Json::Value d(Json::objectValue);
        d["path"] = zone + "/temp";
        d["valueType"] = "Temperature";
        std::string label;
        if (!zoneLabel(zone + "/type", label)) {
            skipItem("Thermal zone " + name, "its type" + late);
            continue;
        }
        d["label"] = label;
        auto sensor = std::make_unique<ThermalSensor>(d);
        // The sensor is asked before it joins the list, so a zone that stalls here is not read
        // again in every round.
        if (!sensor->answers()) {
            skipItem("Thermal zone " + name, "its temperature" + late);
            continue;
        }
        sensor->setName("Thermal zone " + name);
        m_sensors.push_back(std::move(sensor));
    }
    // Start takes this off its own wait: after 300 ms spent here, a budget of 1000 ms leaves 700.
    m_startSpentMS += (int)(MonotonicMS() - began);
}

void Sensors::addSensorFile(const std::string& path, const std::string& name, bool withSources) {
    if (!FileExists(path)) {
        return;
    }
    FileWarnings reading(name);
    Json::Value root;
    if (!LoadJsonFromFile(path, root) || !root.isObject()) {
        const std::string msg = name + " is not a JSON object; its sensors are skipped";
        LogWarn(VB_GENERAL, "%s\n", msg.c_str());
        WarningHolder::AddWarning(msg);
        return;
    }
    // A misnamed key only adds a warning; whatever is named correctly in the file is still loaded
    // below.
    for (const MisnamedKey& key : MisnamedKeys(root, { "sensors" })) {
        const std::string text = name + ": " + key.Text("none of its sensors is reported");
        LogWarn(VB_GENERAL, "%s\n", text.c_str());
        WarningHolder::AddWarning(text);
    }
    // Without the isMember test, root["sensorSources"] would add a null member, and a file that
    // has no sources would be warned about as "is not a list".
    if (withSources && root.isMember("sensorSources")) {
        addSensorSources(root["sensorSources"], name);
    }
    if (root.isMember("sensors")) {
        addSensors(root["sensors"], name);
    }
}

void Sensors::addSensorSources(const Json::Value& list, const std::string& origin) {
    if (!list.isArray()) {
        skipItem(origin + " \"sensorSources\"", "is not a list");
        return;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        // Entries are counted from 1 in warnings, so index 0 is "sensor source 1".
        const std::string item = origin + ", sensor source " + std::to_string(i + 1);
        if (auto source = createSource(list[i], item)) {
            // Each source is stored before the next entry is looked at, which lets a multiplexer
            // name a source from earlier in the same list.
            m_sources.push_back(std::move(source));
        }
    }
}

std::unique_ptr<SensorSource> Sensors::createSource(const Json::Value& d, const std::string& item) {
    if (!d.isObject()) {
        skipItem(item, "is not an object");
        return nullptr;
    }
    const std::string type = text(d, "type");
    if (const Json::Value* id = member(d, "id"); id && !id->isString()) {
        skipItem(item, "\"id\" is not a text");
        return nullptr;
    }
    if (type == "ads7828" || type == "ads7830") {
        const Json::Value* bus = member(d, "i2cBus");
        // The bus has no default: a missing one is refused like one outside 0 to 255.
        if (!bus || !bus->isInt() || bus->asInt() < 0 || bus->asInt() > 255) {
            skipItem(item, "\"i2cBus\" is not a bus number");
            return nullptr;
        }
        int address = 0;
        if (!sourceAddress(d, address)) {
            skipItem(item, "I2C address " + JsonText(member(d, "i2cAddress")) + " is not hexadecimal");
            return nullptr;
        }
        auto ads = std::make_unique<ADS7828Sensor>(d, bus->asInt(), address);
        // A converter that does not answer is kept all the same, so that sensors and multiplexers
        // naming its id still find it.
        if (!ads->isOk()) {
            LogWarn(VB_GENERAL, "%s: no %s answers on I2C bus %d at 0x%02X; its channels read 0\n", item.c_str(),
                    type.c_str(), bus->asInt(), address);
        }
        return ads;
    }
    if (type == "iio") {
        // "devId" may be left out; only a value that is present and wrong is refused.
        if (const Json::Value* dev = member(d, "devId"); dev && (!dev->isInt() || dev->asInt() < 0)) {
            skipItem(item, "\"devId\" is not a device number");
            return nullptr;
        }
        return std::make_unique<IIOSensorSource>(d);
    }
    if (type == "mux") {
        const std::string sourceId = text(d, "source");
        // Asking for "iio" may create that source here. It is then stored ahead of this
        // multiplexer, which keeps the order that Init depends on.
        SensorSource* source = sourceId.empty() ? nullptr : getSensorSource(sourceId);
        if (!source) {
            skipItem(item, "its source " + quoted(sourceId) + " is not a sensor source described before it");
            return nullptr;
        }
        // The fallback of 0 makes a missing number fail the test for at least 1.
        const int channels = integer(d, "channels", 0);
        const int muxCount = integer(d, "muxCount", 0);
        if (channels < 1 || muxCount < 1 || muxCount > MuxSensorSource::kMaxGroups) {
            skipItem(item, "\"channels\" and \"muxCount\" must be whole numbers of at least 1");
            return nullptr;
        }
        // Each input of a group is a channel of the source behind it.
        if (channels > MuxSensorSource::kMaxInputs) {
            skipItem(item, "\"channels\" " + std::to_string(channels) + " is more than the " +
                               std::to_string(MuxSensorSource::kMaxInputs) + " inputs a converter has");
            return nullptr;
        }
        const Json::Value* names = member(d, "muxPins");
        if (!names || !names->isArray()) {
            skipItem(item, "\"muxPins\" is not a list of pins");
            return nullptr;
        }
        if ((int)names->size() > MuxSensorSource::kMaxPins) {
            skipItem(item, "it has " + std::to_string(names->size()) + " select pins, at most " +
                               std::to_string(MuxSensorSource::kMaxPins) + " are used");
            return nullptr;
        }
        std::vector<const PinCapabilities*> pins;
        for (const Json::Value& name : *names) {
            const std::string pinName = name.isString() ? name.asString() : std::string();
            const PinCapabilities* pin = PinCapabilities::getPinByName(pinName).ptr();
            // One unknown pin drops the whole source; it is not built with only some of its select
            // pins.
            if (!pin) {
                skipItem(item, "select pin " + quoted(pinName) + " is not a pin of this board");
                return nullptr;
            }
            pins.push_back(pin);
        }
        // The plain pointer to the source stays valid while m_sources grows, because the vector
        // moves the owning pointers and not the sources themselves.
        return std::make_unique<MuxSensorSource>(d, source, std::move(pins));
    }
    skipItem(item, "unknown type " + quoted(type));
    return nullptr;
}

void Sensors::addSensors(const Json::Value& list, const std::string& origin) {
    if (!list.isArray()) {
        skipItem(origin + " \"sensors\"", "is not a list");
        return;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        if (auto sensor = createSensor(list[i], origin + ", sensor " + std::to_string(i + 1))) {
            m_sensors.push_back(std::move(sensor));
        }
    }
}

std::unique_ptr<Sensor> Sensors::createSensor(const Json::Value& d, const std::string& item) {
    std::unique_ptr<Sensor> sensor = makeSensor(d, item);
    if (sensor) {
        // The name is set here for every type, so makeSensor's branches need not do it.
        sensor->setName(sensorName(item, d));
    }
    return sensor;
}

std::unique_ptr<Sensor> Sensors::makeSensor(const Json::Value& d, const std::string& item) {
    if (!d.isObject()) {
        skipItem(item, "is not an object");
        return nullptr;
    }
    const std::string named = sensorName(item, d);
    // The members common to all types are checked first, so the branches below deal only with
    // their own.
    if (std::string problem = commonProblem(d); !problem.empty()) {
        skipItem(named, problem);
        return nullptr;
    }
    const std::string type = text(d, "type");
    if (type == "i2c") {
        if (text(d, "path").empty()) {
            skipItem(named, "it has no \"path\"");
            return nullptr;
        }
        int address = 0;
        if (!ParseI2CAddress(text(d, "address"), address)) {
            skipItem(named, "I2C address " + JsonText(member(d, "address")) + " is not hexadecimal");
            return nullptr;
        }
        if (std::string problem = numbersProblem(d, { "multiplier" }); !problem.empty()) {
            skipItem(named, problem);
            return nullptr;
        }
        // Nothing has been probed yet: a sensor that needs its device looked for is picked up by
        // detectDevices.
        return std::make_unique<I2CSensor>(d);
    }
    if (type == "ain") {
        if (!isDigits(numberText(d, "address"))) {
            skipItem(named, "analog input " + JsonText(member(d, "address")) + " is not an input number");
            return nullptr;
        }
        if (std::string problem = numbersProblem(d, { "min", "max" }); !problem.empty()) {
            skipItem(named, problem);
            return nullptr;
        }
        return std::make_unique<AINSensor>(d);
    }
    if (type == "sensor") {
        const std::string sourceId = text(d, "sensor");
        if (sourceId.empty()) {
            skipItem(named, "it names no \"sensor\" source");
            return nullptr;
        }
        // A missing "channel" is accepted; a negative or fractional one is not.
        if (const Json::Value* ch = member(d, "channel"); ch && (!ch->isInt() || ch->asInt() < 0)) {
            skipItem(named, "\"channel\" is not a channel number");
            return nullptr;
        }
        if (std::string problem = numbersProblem(d, { "scale", "offset", "min", "max" }); !problem.empty()) {
            skipItem(named, problem);
            return nullptr;
        }
        // The lookup comes after all the checks because it can add the "iio" source to the list; a
        // refused description leaves nothing behind.
        SensorSource* source = getSensorSource(sourceId);
        if (!source) {
            // Unlike a multiplexer, a sensor without its source is kept, with a null pointer, so
            // that it still appears in the reports.
            LogWarn(VB_GENERAL, "%s: no sensor source %s; it reports 0\n", named.c_str(), quoted(sourceId).c_str());
        }
        return std::make_unique<SensorSourceSensor>(d, source);
    }
    skipItem(named, "unknown type " + quoted(type));
    return nullptr;
}

SensorSource* Sensors::getSensorSource(const std::string& id) {
    // The first match wins, so a later source with the same id cannot be reached by it. A
    // described source with the id "iio" also takes precedence over the one made below.
    for (const auto& source : m_sources) {
        if (source->getID() == id) {
            return source.get();
        }
    }
    if (id == "iio") {
        Json::Value d(Json::objectValue);
        d["type"] = "iio";
        d["id"] = "iio";
        // This changes m_sources, which the readers walk without a lock, so an id that may need
        // creating must be asked for before Start.
        m_sources.push_back(std::make_unique<IIOSensorSource>(d));
        return m_sources.back().get();
    }
    return nullptr;
}

void Sensors::Init(Reactor& reactor) {
    // A multiplexer is stored after the source it reads, so walking backwards reaches it first:
    // for a converter followed by its multiplexer, the multiplexer's Init runs before the
    // converter's.
    for (auto it = m_sources.rbegin(); it != m_sources.rend(); ++it) {
        (*it)->Init(reactor);
    }
}

void Sensors::Start(int periodMS, int budgetMS) {
    // A second call, a call after the stop and a call with nothing to read all do nothing.
    if (m_reader.joinable() || m_stop.requested() || (m_sources.empty() && m_sensors.empty())) {
        return;
    }
    // Set before the thread exists, so that a report made from now on does not start reading the
    // devices itself.
    m_reading.store(true, std::memory_order_release);
    m_reader = StartOrdinaryThread([this, periodMS, budgetMS] {
        SetThreadName("ZUV-Sensors");
        // What can be read is read before the buses are probed, which may
        // take seconds; the devices found are read at once after.
        readRound(budgetMS);
        // The second round is needed only if there were devices to look for; otherwise the first
        // has read everything already.
        if (detectDevices()) {
            readRound(budgetMS);
        }
        for (;;) {
            {
                // The lock covers only the flag and the wait, which releases it while sleeping;
                // the rounds run without it, so stopReading can take it during a read.
                std::unique_lock<std::mutex> lock(m_readerLock);
                m_firstRoundDone = true;
                m_readerWake.notify_all();
                // The wait returns true only for the stop. The period is counted from the end of a
                // round: with 1000 ms and a round of 200 ms, rounds begin about 1200 ms apart.
                if (m_readerWake.wait_for(lock, std::chrono::milliseconds(periodMS),
                                          [this] { return m_stop.requested(); })) {
                    return;
                }
            }
            readRound(budgetMS);
        }
    });
    // Devices that stall hold the start up by one budget at most, the
    // thermal zones' wait included.
    const int wait = std::max(0, budgetMS - m_startSpentMS);
    std::unique_lock<std::mutex> lock(m_readerLock);
    // The result is not needed: when the time runs out the start goes on and the thread keeps
    // reading.
    m_readerWake.wait_for(lock, std::chrono::milliseconds(wait), [this] { return m_firstRoundDone; });
}

bool Sensors::detectDevices() {
    // Held for the whole search, so a second caller waits until the first has finished and then
    // finds m_detected set.
    std::lock_guard<std::mutex> lock(m_detectLock);
    if (m_detected) {
        return false;
    }
    // Set before the search, so one that fails is not repeated by every later report.
    m_detected = true;
    std::vector<I2CSensor*> pending;
    for (const auto& sensor : m_sensors) {
        auto* i2c = dynamic_cast<I2CSensor*>(sensor.get());
        if (i2c && i2c->needsDetection()) {
            pending.push_back(i2c);
        }
    }
    if (pending.empty()) {
        return false;
    }
    // Each step limits itself (the probes of a bus end at the first that
    // hangs, the wait for the files); this budget carries the stop to them.
    SensorReadBudget budget(m_stop, 2 * kI2cDetectLimitMS + 1000);
    // An exception that left the sensor thread's function would end the process. The result is
    // true even after a failed search, since some of the devices may have been found.
    CatchAndLog(
        VB_GENERAL, [] { return std::string("Looking for the I2C sensors failed"); },
        [&] { DetectI2CSensors(pending); });
    return true;
}

void Sensors::readRound(int budgetMS) {
    for (const auto& source : m_sources) {
        if (m_stop.requested()) {
            return;
        }
        // Each source gets a fresh budget, so one that stalls uses up its own time only. The price
        // is the length of a round: three stalled devices at 1000 ms each take about three
        // seconds.
        SensorReadBudget budget(m_stop, budgetMS);
        CatchAndLog(
            VB_GENERAL, [&] { return "Reading sensor source " + source->getID() + " failed"; },
            [&] { source->update(false); });
    }
    for (const auto& sensor : m_sensors) {
        // Checked before each sensor too, so that a stop does not have to go through the rest of
        // the list.
        if (m_stop.requested()) {
            return;
        }
        SensorReadBudget budget(m_stop, budgetMS);
        CatchAndLog(
            VB_GENERAL, [&] { return "Reading sensor " + sensor->getLabel() + " failed"; }, [&] { sensor->refresh(); });
    }
}

void Sensors::stopReading() {
    if (!m_reader.joinable()) {
        return;
    }
    {
        // The stop is requested under the lock the thread holds while testing it. Otherwise the
        // request and its wake-up could fall between that test and the sleep, and the thread would
        // sleep out its period.
        std::lock_guard<std::mutex> lock(m_readerLock);
        m_stop.request();
    }
    m_readerWake.notify_all();
    // Joined without the lock, which the thread must take again to return from its wait.
    m_reader.join();
    // Cleared only after the join, so no caller begins its own unscheduled reads while the thread
    // is still in one.
    m_reading.store(false, std::memory_order_release);
}

void Sensors::updateSensorSources(bool force) {
    // A forced update goes on even while the sensor thread reads, so both may call the same source
    // at once; each source has to serialise its updates.
    if (!force && isReading()) {
        return;
    }
    // Off the sensor thread too (the pixel count's forced updates on the
    // channel-output thread, reports while nothing reads on a schedule), no
    // device holds the caller longer than a budget.
    for (const auto& source : m_sources) {
        SensorReadBudget budget(m_stop, kReadBudgetMS);
        source->update(force);
    }
}

void Sensors::lockToGroup(int group) {
    for (const auto& source : m_sources) {
        // Every source gets the call; those that are not multiplexed inherit an empty lockToGroup.
        source->lockToGroup(group);
    }
}

void Sensors::reportSensors(Json::Value& document) {
    if (m_sensors.empty()) {
        return;
    }
    // Asked once, so that the whole report is made one way even if the sensor thread ends
    // meanwhile.
    const bool scheduled = isReading();
    if (!scheduled) {
        // The devices are looked for before anything is read, so the ones found have values in
        // this same report.
        detectDevices();
        updateSensorSources(false);
    }
    Json::Value& array = document["sensors"];
    // A list already in the document is kept and added to; anything else under that name, or
    // nothing, is replaced by an empty list.
    if (!array.isArray()) {
        array = Json::Value(Json::arrayValue);
    }
    for (const auto& sensor : m_sensors) {
        if (!scheduled) {
            SensorReadBudget budget(m_stop, kReadBudgetMS);
            // Updating the sources has refreshed only their channels; each sensor still has to
            // take its own value before it reports.
            sensor->refresh();
        }
        sensor->report(array);
    }
}

void Sensors::Close() {
    // The thread must have ended before the list is cleared, as it walks the sensors without a
    // lock.
    stopReading();
    m_sensors.clear();
}
