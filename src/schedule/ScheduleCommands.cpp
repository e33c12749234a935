/*
 * Implements the commands that start the next scheduled item and extend the running one. Arguments
 * arrive as text and are checked before anything changes. Extending goes to the Player first and
 * reaches the scheduler only if that succeeded and a limit was given.
 */
#include "ScheduleCommands.h"

#include "LenientInt.h"
#include "Player.h"
#include "Scheduler.h"

namespace {

// A whole number of seconds; blanks around it are allowed.
bool readSeconds(const std::string& text, int& value) {
    const IntReading reading = ReadLenientInt(text);
    value = reading.value;
    return reading.isNumber();
}

// Describes one adjustable argument with a range of 43200 seconds, 12 hours, either way; a
// negative value shortens.
Command::CommandArg secondsArg(const std::string& name, const std::string& description, const std::string& def) {
    Command::CommandArg a(name, "int", description);
    a.min = -43200;
    a.max = 43200;
    a.defaultValue = def;
    a.adjustable = true;
    return a;
}

} // namespace

StartNextItemCommand::StartNextItemCommand(Scheduler* scheduler) :
    ScheduleCommand("Start Next Scheduled Item", scheduler) {
}

std::unique_ptr<Command::Result> StartNextItemCommand::run(const std::vector<std::string>&) {
    if (m_scheduler->StartNextScheduledItemNow()) {
        return std::make_unique<Result>("Next scheduled item started");
    }
    return std::make_unique<Result>("Unable to start next scheduled item");
}

ExtendScheduleCommand::ExtendScheduleCommand(Scheduler* scheduler) : ScheduleCommand("Extend Schedule", scheduler) {
    args.push_back(secondsArg("Seconds", "Extend for Seconds", "300"));
    args.push_back(secondsArg("Limit", "For schedule events occurring in the next x Seconds", "0"));
}

std::unique_ptr<Command::Result> ExtendScheduleCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return std::make_unique<ErrorResult>("Command needs at least 1 argument, found " + std::to_string(a.size()));
    }
    int seconds = 0;
    if (!readSeconds(a[0], seconds)) {
        return std::make_unique<ErrorResult>("Extend Schedule: Seconds '" + a[0] + "' is not a whole number");
    }
    int limit = 0;
    // The second argument is optional; without it limit stays 0. Both are parsed before the stop
    // time is touched, so a bad limit changes nothing.
    if (a.size() > 1 && !readSeconds(a[1], limit)) {
        return std::make_unique<ErrorResult>("Extend Schedule: Limit '" + a[1] + "' is not a whole number");
    }

    // If the stop time cannot be moved, the scheduler's later items are left alone as well.
    if (!Player::INSTANCE.AdjustPlaylistStopTime(seconds)) {
        return std::make_unique<Result>("Error extending Schedule");
    }
    // Limit 0 confines the change to the running playlist.
    if (limit != 0) {
        m_scheduler->SetTimeDelta(seconds, limit);
    }
    return std::make_unique<Result>("Schedule Updated");
}
