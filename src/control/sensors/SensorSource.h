#pragma once

#include <string>

#include <json/value.h>

#include "Reactor.h"

// A multi-channel converter that sensors and the port-current monitor read:
// it keeps the latest integer reading of every channel. Readers call
// getValue; update (from the registry, on HTTP threads, the main loop or the
// channel-output thread) or a descriptor callback on the main loop refreshes
// the readings, so every kind serialises its own updates.
class SensorSource {
public:
    // The id is "id" of the description, or its "type" without one.
    explicit SensorSource(const Json::Value& config);
    virtual ~SensorSource();
    SensorSource(const SensorSource&) = delete;
    SensorSource& operator=(const SensorSource&) = delete;

    // Once, before the main loop starts: a source that is read when its
    // descriptor becomes readable adds it to the reactor.
    virtual void Init(Reactor& reactor) {}
    // A sensor or a port is going to read this channel.
    virtual void enable(int channel) {}
    // Refreshes the readings; force asks for fresh samples rather than
    // recent ones.
    virtual void update(bool force) = 0;
    // The latest reading of the channel; 0 for a channel the source does
    // not have.
    virtual int getValue(int channel) = 0;
    virtual const std::string& getID() const { return m_id; }
    // Multiplexed sources hold the group (-1 lets them move on again).
    virtual void lockToGroup(int group) {}

protected:
    std::string m_id;
};
