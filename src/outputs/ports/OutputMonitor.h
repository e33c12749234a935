#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "Reactor.h"
#include "http_resource.h"
#include "resource_table.h"

class Command;
class CurrentMonitorBase;
class PinCapabilities;
class PortHardware;

// One physical output port of a cape, as its string pinout describes it.
class PortPinInfo {
public:
    PortPinInfo(const std::string& name, const Json::Value& config);
    ~PortPinInfo();

    // A fuse reads good when its pin's value equals the inverted flag.
    bool fuseGood() const;

    std::string name;
    Json::Value config;
    bool enabled = false;
    // A trip seen through a shared interrupt pin has been reported.
    bool tripped = false;
    bool inUse = true;
    int group = 0;
    const PinCapabilities* enablePin = nullptr;
    bool enableActiveHigh = true;
    const PinCapabilities* fusePin = nullptr;
    bool fuseInverted = false;
    const PinCapabilities* fuseInterruptPin = nullptr;
    std::unique_ptr<CurrentMonitorBase> currentMonitor;
    int detectedPixels = -1;
    int configuredPixels = -1;
    std::string pixelCountWarning;
};

// The output ports of a cape: which pin powers each port, which pins report
// a tripped fuse, how to read its current, its group and its pixel count.
// Switches ports for the whole system and per port, reacts to fuse trips,
// answers "/zuvd/ports" and owns the commands "Outputs On", "Outputs Off",
// "Set Port Status" and "Check Pixel Count".
//
// Threads: ports are added on the main thread while the channel outputs are
// set up and removed by Cleanup after the main loop; in between the port
// list is only read. The one mutex guards pin writes and the enabled and
// tripped flags (AddOutputPin, Enable/DisableOutputs, SetOutput, the fuse
// callbacks); presets are triggered after it is released, since their
// commands come back here.
class OutputMonitor : public httpserver::http_resource {
public:
    static OutputMonitor INSTANCE;

    virtual ~OutputMonitor();

    virtual std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    // The port report answers from memory; "pixelCount" and "stop" run the
    // tester's commands, which may take long.
    static httpserver::answer_time AnswerTime(const httpserver::http_request& req);

    // Installs what the monitor needs of the layers above it; before any
    // port is added. The monitor does not own it.
    void SetPortHardware(PortHardware* hardware) noexcept { m_hardware = hardware; }

    // Registers the commands (the last two only when ports exist). The
    // reactor is not used: fuse pins are watched through the GPIO manager.
    void Initialize(Reactor& reactor);
    // Removes the commands and deletes the ports.
    void Cleanup();

    void EnableOutputs();
    void DisableOutputs();
    // The same, unless the setting AutoEnableOutputs is 0 (channel-output
    // thread start and stop).
    void AutoEnableOutputs();
    void AutoDisableOutputs();
    // Switches the first port of that name that has an enable pin.
    void SetOutput(const std::string& port, bool on);
    bool hasPort(const std::string& port) const;

    // One port of a string pinout; inUse is false for a port without
    // channels, whose enable pin then stays off until SetOutput.
    void AddPortConfiguration(const std::string& name, const Json::Value& pinInfo, bool enabled = true);
    // The enable pin, set up as an output at its off level; null when no
    // pin has that name.
    const PinCapabilities* AddOutputPin(const std::string& name, const std::string& pin);

    int GetGroupCount() const noexcept { return numGroups; }
    // The port-current side the pixel-count tester drives, on the
    // channel-output thread. Virtual so that a test can stand in for ports
    // with current sensors.
    virtual void lockToGroup(int i);
    virtual bool isPortInGroup(int group, int port);
    virtual void SetPixelCount(int port, int currentPixelCount, int configuredPixelCount);
    int GetPixelCount(int port);
    virtual std::vector<float> GetPortCurrentValues();
    // Compares configured and detected counts of the listed ports ("--ALL--"
    // for all) and warns ("Warn") or logs ("Log") the ports off by more
    // than sensitivity.
    void checkPixelCounts(const std::string& ports, const std::string& action, int sensitivity);

    size_t portCount() const noexcept { return m_ports.size(); }
    // The port report of "/zuvd/ports".
    Json::Value portReport();

protected:
    OutputMonitor();

private:
    void interruptFuseCallback(const PinCapabilities* interruptPin);
    void ownFuseCallback(PortPinInfo* port);
    void addFusePins(PortPinInfo* port, const Json::Value& config, bool& hasHardware);
    void addCurrentMonitor(PortPinInfo* port, const Json::Value& config);

    PortHardware* m_hardware = nullptr;
    std::vector<const PinCapabilities*> m_activeHighPins;
    std::vector<const PinCapabilities*> m_activeLowPins;
    std::map<std::string, const PinCapabilities*> m_fuseInterruptPins;
    std::vector<std::unique_ptr<PortPinInfo>> m_ports;
    std::mutex m_lock;
    // The names of the commands registered while the main loop runs (the
    // command manager owns them).
    std::vector<std::string> m_commands;

    int numGroups = 1;
    // Set on the channel-output thread by the pixel-count tester.
    std::atomic<int> curGroup{ -1 };
};
