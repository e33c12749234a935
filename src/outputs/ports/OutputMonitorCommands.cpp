/*
 * Turns the string arguments of the output commands into calls on the OutputMonitor that each
 * command holds by reference, so the monitor has to outlive them. The switching commands act at
 * once. The pixel-count check only starts a test and answers; a periodic timer then polls the
 * installed countFinished function, and its callback compares the counts and stops the test.
 * Arguments are checked before a port is switched or a test started.
 */
#include "OutputMonitorCommands.h"

#include <atomic>

#include "OutputMonitor.h"
#include "Timers.h"
#include "common.h"
#include "log.h"

namespace {

// Constant-initialised: the testers install it as their unit starts.
std::atomic<ZUVCheckConfiguredPixelsCommand::CountFinished> countFinished{ nullptr };

// Sensitivity: a whole number from 0 to 20, nothing else.
bool parseSensitivity(const std::string& text, int& value) {
    // Two digits at most keep v at 99 or below, so the loop cannot overflow. "07" gives 7, "21"
    // and "020" are refused, and value is written only on success.
    if (text.empty() || text.size() > 2) {
        return false;
    }
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    if (v > 20) {
        return false;
    }
    value = v;
    return true;
}

} // namespace

ZUVEnableOutputsCommand::ZUVEnableOutputsCommand(OutputMonitor& monitor) : Command("Outputs On"), m_monitor(monitor) {
}

std::unique_ptr<Command::Result> ZUVEnableOutputsCommand::run(const std::vector<std::string>&) {
    m_monitor.EnableOutputs();
    return std::make_unique<Result>("OK");
}

ZUVDisableOutputsCommand::ZUVDisableOutputsCommand(OutputMonitor& monitor) :
    Command("Outputs Off"),
    m_monitor(monitor) {
}

std::unique_ptr<Command::Result> ZUVDisableOutputsCommand::run(const std::vector<std::string>&) {
    m_monitor.DisableOutputs();
    return std::make_unique<Result>("OK");
}

ZUVEnablePortCommand::ZUVEnablePortCommand(OutputMonitor& monitor) : Command("Set Port Status"), m_monitor(monitor) {
    args.emplace_back("Port", "string", "Port");
    args.back().contentListUrl = "api/zuvd/ports/list";
    args.emplace_back("on", "bool", "On");
}

std::unique_ptr<Command::Result> ZUVEnablePortCommand::run(const std::vector<std::string>& a) {
    if (a.size() < 2) {
        return std::make_unique<ErrorResult>("Required arguments not provided");
    }
    const bool on = a[1] == "true" || a[1] == "1";
    // Taken out before the hasPort check, which looks for a single port of that name.
    if (a[0] == "--ALL--") {
        if (on) {
            m_monitor.EnableOutputs();
        } else {
            m_monitor.DisableOutputs();
        }
        return std::make_unique<Result>("OK");
    }
    if (!m_monitor.hasPort(a[0])) {
        LogWarn(VB_COMMAND, "Set Port Status: there is no port \"%s\"\n", LogExcerpt(a[0]).c_str());
        return std::make_unique<ErrorResult>("No port named " + a[0]);
    }
    m_monitor.SetOutput(a[0], on);
    return std::make_unique<Result>("OK");
}

ZUVCheckConfiguredPixelsCommand::ZUVCheckConfiguredPixelsCommand(OutputMonitor& monitor) :
    Command("Check Pixel Count"),
    m_monitor(monitor) {
    args.emplace_back("Ports", "multistring", "Ports");
    args.back().contentListUrl = "api/zuvd/ports/list";
    args.back().defaultValue = "--ALL--";
    args.emplace_back("Sensitivity", "int", "Sensitivity");
    args.back().min = 0;
    args.back().max = 20;
    args.back().defaultValue = "2";
    args.emplace_back("Action", "string", "Action");
    args.back().contents = { "Warn", "Log" };
    args.back().defaultValue = "Warn";
}

void ZUVCheckConfiguredPixelsCommand::SetCountFinished(CountFinished finished) noexcept {
    countFinished = finished;
}

std::unique_ptr<Command::Result> ZUVCheckConfiguredPixelsCommand::run(const std::vector<std::string>& a) {
    // A missing or empty port list means all ports. The other two arguments take their default
    // only when missing; an empty one is refused.
    const std::string ports = a.size() > 0 && !a[0].empty() ? a[0] : "--ALL--";
    int sensitivity = 2;
    if (a.size() > 1 && !parseSensitivity(a[1], sensitivity)) {
        return std::make_unique<ErrorResult>("Sensitivity must be a whole number from 0 to 20, not \"" + a[1] + "\"");
    }
    const std::string action = a.size() > 2 ? a[2] : "Warn";
    if (action != "Warn" && action != "Log") {
        return std::make_unique<ErrorResult>("Action must be Warn or Log, not \"" + action + "\"");
    }
    CommandManager::INSTANCE.run("Test Start", std::vector<std::string>{ "50", "Output Specific", "--ALL--", "999" });
    OutputMonitor* monitor = &m_monitor;
    // The callback runs after this method has returned, so it holds its own copies of the
    // arguments and a pointer to the monitor rather than the command's this.
    Timers::INSTANCE.addPeriodicTimer("CheckPixelCount", 1000, [monitor, ports, sensitivity, action]() {
        // Loaded once, so that the null test and the call use the same function even if
        // SetCountFinished stores another in between.
        const CountFinished finished = countFinished.load();
        if (!finished || !finished()) {
            return;
        }
        // Reached on a tick that finds the count finished. Stopping the timer ends the polling;
        // otherwise the comparison and Test Stop would repeat on later ticks.
        monitor->checkPixelCounts(ports, action, sensitivity);
        CommandManager::INSTANCE.run("Test Stop", std::vector<std::string>{});
        Timers::INSTANCE.stopPeriodicTimer("CheckPixelCount");
    });
    return std::make_unique<Result>("OK");
}
