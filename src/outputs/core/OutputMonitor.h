#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <json/value.h>

#include "http_resource.h"
#include "mainloop.h"

class PinCapabilities;

// The output ports of a cape: their enable and fuse pins, currents, groups
// and pixel counts. Also the HTTP resource at /zuvd/ports.
class OutputMonitor : public httpserver::http_resource {
public:
    static OutputMonitor INSTANCE;

    virtual ~OutputMonitor();

    virtual std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;

    void Initialize(FDCallbackMap& callbacks);
    void Cleanup();

    void EnableOutputs();
    void DisableOutputs();
    void AutoEnableOutputs();
    void AutoDisableOutputs();
    void SetOutput(const std::string& port, bool on);

    void AddPortConfiguration(const std::string& name, const Json::Value& pinInfo, bool enabled = true);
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
    void checkPixelCounts(const std::string& ports, const std::string& action, int sensitivity);

protected:
    OutputMonitor();

private:
    int numGroups = 1;
    // Set on the channel-output thread by the pixel-count tester.
    std::atomic<int> curGroup{ -1 };
};
