#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Commands.h"

class OutputMonitor;

// "Outputs On": every port in use on.
class ZUVEnableOutputsCommand : public Command {
public:
    explicit ZUVEnableOutputsCommand(OutputMonitor& monitor);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

private:
    OutputMonitor& m_monitor;
};

// "Outputs Off": every port off.
class ZUVDisableOutputsCommand : public Command {
public:
    explicit ZUVDisableOutputsCommand(OutputMonitor& monitor);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

private:
    OutputMonitor& m_monitor;
};

// "Set Port Status" port on: on is exactly "true" or "1" (so "TRUE" switches
// the port off, as stored presets expect); "--ALL--" switches every port.
class ZUVEnablePortCommand : public Command {
public:
    explicit ZUVEnablePortCommand(OutputMonitor& monitor);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

private:
    OutputMonitor& m_monitor;
};

// "Check Pixel Count" ports sensitivity action: starts the current-based
// pixel count and, once it has finished, compares the counts. The
// arguments are checked here, before any count starts.
class ZUVCheckConfiguredPixelsCommand : public Command {
public:
    explicit ZUVCheckConfiguredPixelsCommand(OutputMonitor& monitor);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

    // Whether the current-based pixel count has finished; the pixel-string
    // testers, above this folder, install it (until then no count finishes).
    using CountFinished = bool (*)();
    static void SetCountFinished(CountFinished finished) noexcept;

private:
    OutputMonitor& m_monitor;
};
