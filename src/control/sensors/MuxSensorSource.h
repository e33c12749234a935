#pragma once

#include <mutex>
#include <set>
#include <vector>

#include "SensorSource.h"

class PinCapabilities;

// An analog multiplexer in front of another source, switched by GPIO pins:
// group g puts bit k of g on pin k, and channel number n = group × channels
// + input. It moves to the next group after four readings (the first after
// a switch is dropped while the lines settle), unless a group is locked.
class MuxSensorSource : public SensorSource {
public:
    // The registry has checked the description and found the source and
    // every pin; the pins are set up as outputs, low.
    MuxSensorSource(const Json::Value& config, SensorSource* source, std::vector<const PinCapabilities*> pins);
    ~MuxSensorSource() override;

    // Takes over the descriptors of the source, so the source's readings
    // drive the switching on the main loop; without any, update does. The
    // source keeps adding and removing its descriptors through this
    // multiplexer (a device that ends is dropped and opened again later).
    void Init(Reactor& reactor) override;
    // A channel beyond the groups' inputs is refused with a warning (it
    // reads 0): channel numbers size the table of values.
    void enable(int channel) override;
    void update(bool force) override;
    int getValue(int channel) override;
    void lockToGroup(int group) override;

    // The most select pins a description may name (a 256-way group number).
    static constexpr int kMaxPins = 8;
    static constexpr int kMaxGroups = 1 << kMaxPins;
    // Inputs of a group: channels of the converter behind the multiplexer,
    // which has at most 16 (an ADS7828 has 8, the SoC's converter up to 16).
    static constexpr int kMaxInputs = 16;

    int currentGroup() const;

private:
    // Stands between the source and the main loop's reactor: each of the
    // source's descriptors is watched with a callback that also moves the
    // multiplexer on.
    class SourceReactor : public Reactor {
    public:
        explicit SourceReactor(MuxSensorSource& mux) : m_mux(mux) {}
        void addReader(int fd, FDCallback callback) override;
        void removeReader(int fd) override;
        Reactor* outer = nullptr;

    private:
        MuxSensorSource& m_mux;
    };

    void setPins();
    void nextMux();
    void takeValues();
    void countReading();

    SensorSource* m_source;
    int m_channels;
    int m_muxCount;
    std::vector<const PinCapabilities*> m_pins;

    // Callbacks on the main loop, updates from HTTP threads and group locks
    // from the channel-output thread all meet here. Lock order: this, then
    // the source's own lock.
    mutable std::mutex m_lock;
    std::set<int> m_enabled;
    std::vector<int> m_values;
    int m_group = 0;
    int m_readings = 0;
    bool m_locked = false;
    bool m_drivenByCallbacks = false;

    SourceReactor m_sourceReactor{ *this };
};
