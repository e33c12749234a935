#include "OutputMonitor.h"

#include "Commands.h"
#include "http_request.h"
#include "http_response.h"
#include "log.h"
#include "settings.h"

// Ports come from the cape's pixel-string pinouts, which nothing registers
// yet: this monitor knows no ports, so it drives no pins.
OutputMonitor OutputMonitor::INSTANCE;

OutputMonitor::OutputMonitor() {}

OutputMonitor::~OutputMonitor() {}

std::shared_ptr<httpserver::http_response> OutputMonitor::render_GET(const httpserver::http_request& req) {
    const std::vector<std::string>& pieces = req.get_path_pieces();
    if (pieces.size() < 2 || pieces[1] != "ports") {
        return std::make_shared<httpserver::string_response>("Not Found", 404, "text/plain");
    }
    if (pieces.size() > 2 && pieces[2] == "list") {
        return std::make_shared<httpserver::string_response>("[\"--ALL--\"]", 200, "application/json");
    }
    return std::make_shared<httpserver::string_response>("[]", 200, "application/json");
}

void OutputMonitor::Initialize(FDCallbackMap& callbacks) {}

void OutputMonitor::Cleanup() {}

// With no ports there is no pin to switch, but presets hooked to the
// outputs being switched still run. TriggerPreset only queues the commands,
// so this is safe on the channel-output thread.
void OutputMonitor::EnableOutputs() { CommandManager::INSTANCE.TriggerPreset("OUTPUTS_ENABLED"); }

void OutputMonitor::DisableOutputs() { CommandManager::INSTANCE.TriggerPreset("OUTPUTS_DISABLED"); }

void OutputMonitor::AutoEnableOutputs() {
    if (getSettingInt("AutoEnableOutputs", 1)) {
        EnableOutputs();
    }
}

void OutputMonitor::AutoDisableOutputs() {
    if (getSettingInt("AutoEnableOutputs", 1)) {
        DisableOutputs();
    }
}

void OutputMonitor::SetOutput(const std::string& port, bool on) {}

void OutputMonitor::AddPortConfiguration(const std::string& name, const Json::Value& pinInfo, bool enabled) {
    // Only the group count is kept until ports are registered.
    if (!pinInfo.isObject() || !pinInfo.isMember("group")) {
        return;
    }
    const Json::Value& g = pinInfo["group"];
    if (!g.isInt() || g.asInt() < 0 || g.asInt() > 255) {
        LogWarn(VB_CHANNELOUT, "Ignoring the invalid group of port %s\n", name.c_str());
        return;
    }
    const int group = g.asInt();
    if (group >= numGroups) {
        numGroups = group + 1;
    }
}

const PinCapabilities* OutputMonitor::AddOutputPin(const std::string& name, const std::string& pin) { return nullptr; }

void OutputMonitor::lockToGroup(int i) { curGroup = i; }

bool OutputMonitor::isPortInGroup(int group, int port) { return false; }

void OutputMonitor::SetPixelCount(int port, int currentPixelCount, int configuredPixelCount) {}

int OutputMonitor::GetPixelCount(int port) { return 0; }

std::vector<float> OutputMonitor::GetPortCurrentValues() { return {}; }

void OutputMonitor::checkPixelCounts(const std::string& ports, const std::string& action, int sensitivity) {}
