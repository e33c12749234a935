#pragma once

#include "Commands.h"

class Scheduler;

// The commands that act on the scheduler. The scheduler creates them and
// the command manager owns them; they must not run after the scheduler is
// gone, which the daemon's shutdown order ensures (commands first).
class ScheduleCommand : public Command {
public:
    ScheduleCommand(const std::string& name, Scheduler* scheduler) : Command(name), m_scheduler(scheduler) {}

protected:
    Scheduler* m_scheduler; // not owned
};

// "Start Next Scheduled Item": stops what plays and starts the next
// scheduled playlist from its beginning.
class StartNextItemCommand : public ScheduleCommand {
public:
    explicit StartNextItemCommand(Scheduler* scheduler);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// "Extend Schedule" Seconds [Limit]: moves the end of the running scheduled
// playlist, and with a Limit also the items of the next Limit seconds.
class ExtendScheduleCommand : public ScheduleCommand {
public:
    explicit ExtendScheduleCommand(Scheduler* scheduler);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
