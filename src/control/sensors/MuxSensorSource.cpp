/*
 * Spreads the inputs of one sensor source over several groups by switching select pins, and keeps
 * a table of the last value per channel. Readings arrive either through the source's descriptor
 * callbacks, which are wrapped on their way to the main loop, or through update when the source
 * registers none. Both paths copy the current group's inputs into the table and count the reading,
 * and the fourth count moves to the next group. The helpers that touch the group, the count or the
 * table expect the caller to hold m_lock.
 */
#include "MuxSensorSource.h"

#include <algorithm>

#include "PinCapabilities.h"
#include "SensorJson.h"
#include "Warnings.h"
#include "log.h"

MuxSensorSource::MuxSensorSource(const Json::Value& config, SensorSource* source,
                                 std::vector<const PinCapabilities*> pins) :
    SensorSource(config),
    m_source(source),
    // The registry has refused descriptions outside these bounds.
    m_channels(std::clamp(sensorjson::integer(config, "channels", 1), 1, kMaxInputs)),
    m_muxCount(std::clamp(sensorjson::integer(config, "muxCount", 1), 1, kMaxGroups)),
    m_pins(std::move(pins)) {
    // All pins low is the pattern of group 0, where m_group starts, so the pins and the group
    // agree before the first switch.
    for (const PinCapabilities* pin : m_pins) {
        pin->configPin("gpio", true);
        pin->setValue(false);
    }
}

MuxSensorSource::~MuxSensorSource() = default;

void MuxSensorSource::setPins() {
    // Pin 0 carries the lowest bit: group 5 (binary 101) on three pins sets pins 0 and 2 high and
    // pin 1 low.
    for (size_t k = 0; k < m_pins.size(); ++k) {
        m_pins[k]->setValue(((m_group >> k) & 1) != 0);
    }
}

void MuxSensorSource::nextMux() {
    // While locked the count is not reset either, so it stays above zero and callbacks go on
    // storing every reading of the held group.
    if (m_locked) {
        return;
    }
    m_group = (m_group + 1) % m_muxCount;
    m_readings = 0;
    setPins();
}

void MuxSensorSource::takeValues() {
    for (int i = 0; i < m_channels; ++i) {
        // With 8 channels per group, input 3 of group 2 is channel 2 * 8 + 3 = 19. The table needs
        // no bounds check here, because enable grows it for each number it puts in m_enabled.
        const int n = m_group * m_channels + i;
        if (m_enabled.count(n)) {
            m_values[n] = m_source->getValue(i);
        }
    }
}

void MuxSensorSource::countReading() {
    ++m_readings;
    if (m_readings >= 4) {
        nextMux();
    }
}

void MuxSensorSource::Init(Reactor& reactor) {
    // The source's callbacks are wrapped, so that each reading also moves
    // the multiplexer on.
    m_sourceReactor.outer = &reactor;
    // Called without m_lock, since the source may call addReader from here and addReader takes
    // that lock, which is not recursive.
    m_source->Init(m_sourceReactor);
}

void MuxSensorSource::SourceReactor::addReader(int fd, FDCallback callback) {
    MuxSensorSource& mux = m_mux;
    {
        std::lock_guard<std::mutex> lock(mux.m_lock);
        mux.m_drivenByCallbacks = true;
    }
    if (!outer) {
        return;
    }
    // The lock is held across the source's callback, so the group cannot change between the
    // reading and its storage. From a fresh switch, counts 0 to 3 are seen here: the first is
    // skipped, the next three are stored, then the group moves.
    outer->addReader(fd, [&mux, callback](int d) {
        std::lock_guard<std::mutex> l(mux.m_lock);
        callback(d);
        // The first reading after a switch may still show the old input.
        if (mux.m_readings > 0) {
            mux.takeValues();
        }
        mux.countReading();
        return false;
    });
}

void MuxSensorSource::SourceReactor::removeReader(int fd) {
    // Takes no lock: a source may drop its descriptor from inside its own callback, which already
    // runs under m_lock.
    if (outer) {
        outer->removeReader(fd);
    }
}

void MuxSensorSource::enable(int channel) {
    if (channel < 0) {
        return;
    }
    if (channel >= m_channels * m_muxCount) {
        const std::string msg = "Sensor source " + m_id + " has no channel " + std::to_string(channel) + " (it has " +
                                std::to_string(m_channels * m_muxCount) + "); that channel reads 0";
        LogWarn(VB_GENERAL, "%s\n", msg.c_str());
        WarningHolder::AddWarning(msg);
        return;
    }
    // The source knows only its own inputs, so channels 3, 11 and 19 of an 8-input source all
    // enable input 3.
    m_source->enable(channel % m_channels);
    std::lock_guard<std::mutex> lock(m_lock);
    m_enabled.insert(channel);
    if ((int)m_values.size() < channel + 1) {
        m_values.resize(channel + 1, 0);
    }
    m_values[channel] = 0;
}

void MuxSensorSource::update(bool force) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Once a descriptor has been registered, even a forced update does nothing; counting here as
    // well would switch groups too early.
    if (m_drivenByCallbacks) {
        return;
    }
    m_source->update(force);
    takeValues();
    countReading();
}

int MuxSensorSource::getValue(int channel) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (channel < 0 || channel >= (int)m_values.size()) {
        return 0;
    }
    return m_values[channel];
}

void MuxSensorSource::lockToGroup(int group) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (group >= 0 && group < m_muxCount) {
        m_locked = true;
        // Locking the group already selected keeps the count, as the lines have not moved and need
        // no settling.
        if (group != m_group) {
            m_group = group;
            m_readings = 0;
        }
        setPins();
    } else if (m_locked) {
        // Any group out of range, such as -1, releases the lock. The flag must be cleared first,
        // or nextMux would return without moving on.
        m_locked = false;
        nextMux();
    }
}

int MuxSensorSource::currentGroup() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_group;
}
