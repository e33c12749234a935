/*
 * Turns the text arguments of the volume and media commands into calls on the mixer volume and on
 * the background players. Constructors describe the arguments; each run method parses and limits
 * its own input and answers with a Result or ErrorResult. The four volume commands share
 * changeVolume and differ only in how they compute the new volume. Playing may open the media
 * library, while stopping uses it only if it is open already.
 */
#include "MediaCommands.h"

#include <algorithm>

#include "LenientInt.h"
#include "MediaPlayers.h"
#include "common.h"
#include "log.h"

namespace {

// The range and default only describe the argument here; the run methods below parse the text
// again and apply limits of their own.
Command::CommandArg intArg(const std::string& name, const std::string& description, int min, int max,
                           const std::string& defaultValue) {
    Command::CommandArg a(name, "int", description);
    a.min = min;
    a.max = max;
    a.defaultValue = defaultValue;
    return a;
}

Command::CommandArg mediaArg() {
    Command::CommandArg a("media", "string", "Media");
    a.contentListUrl = "api/media";
    return a;
}

// A change of volume is a whole number; anything beyond the range of
// volumes means no more than the whole range.
bool readVolumeChange(const std::vector<std::string>& args, int& change) {
    if (args.size() != 1) {
        return false;
    }
    IntReading r = ReadLenientInt(args[0]);
    if (!r.isNumber()) {
        return false;
    }
    // A value of 5000 becomes 1000 and -5000 becomes -1000, which keeps the later sum with the
    // current volume far from integer overflow. This is wider than the 0 to 100 of the argument
    // descriptions.
    change = std::clamp(r.value, -1000, 1000);
    return true;
}

// The callback receives the parsed number and returns the absolute volume to set, so one path
// handles both setting and changing.
template <typename Apply>
std::unique_ptr<Command::Result> changeVolume(const std::vector<std::string>& args, Apply apply) {
    // Checked here as well as in readVolumeChange, because the error text below reads args[0] and
    // a wrong count gets a different message.
    if (args.size() != 1) {
        return std::make_unique<Command::ErrorResult>("Not found");
    }
    int n = 0;
    if (!readVolumeChange(args, n)) {
        return std::make_unique<Command::ErrorResult>("Invalid volume: " + args[0]);
    }
    setVolume(apply(n));
    return std::make_unique<Command::Result>("Volume Set");
}

} // namespace

SetVolumeCommand::SetVolumeCommand() : Command("Volume Set", "Sets the volume to the specific value. (0 - 100)") {
    CommandArg a = intArg("volume", "Volume", 0, 100, "70");
    a.adjustable = true;
    a.adjustableGetValueURL = "api/zuvd/volume?simple=true";
    args.push_back(a);
}

std::unique_ptr<Command::Result> SetVolumeCommand::run(const std::vector<std::string>& a) {
    return changeVolume(a, [](int n) { return n; });
}

IncreaseVolumeCommand::IncreaseVolumeCommand() :
    Command("Volume Increase", "Increases the volume by the given amount (0 - 100)") {
    args.push_back(intArg("volume", "Volume", 0, 100, "0"));
}

// The sign is not restricted: from a volume of 70, "10" asks for 80 and "-10" for 60.
std::unique_ptr<Command::Result> IncreaseVolumeCommand::run(const std::vector<std::string>& a) {
    return changeVolume(a, [](int n) { return getVolume() + n; });
}

DecreaseVolumeCommand::DecreaseVolumeCommand() :
    Command("Volume Decrease", "Decreases the volume by the given amount (0 - 100)") {
    args.push_back(intArg("volume", "Volume", 0, 100, "0"));
}

// The amount is subtracted, so a negative one raises the volume: 70 with "-10" asks for 80.
std::unique_ptr<Command::Result> DecreaseVolumeCommand::run(const std::vector<std::string>& a) {
    return changeVolume(a, [](int n) { return getVolume() - n; });
}

AdjustVolumeCommand::AdjustVolumeCommand() :
    Command("Volume Adjust", "Adjust volume either up or down by the given amount. (-100 - 100)") {
    args.push_back(intArg("volume", "Volume", -100, 100, "0"));
}

std::unique_ptr<Command::Result> AdjustVolumeCommand::run(const std::vector<std::string>& a) {
    return changeVolume(a, [](int n) { return getVolume() + n; });
}

PlayMediaCommand::PlayMediaCommand() : Command("Play Media", "Plays the media in the background") {
    args.push_back(mediaArg());
    args.push_back(intArg("loop", "Loop Count", 1, 100, "1"));
    args.push_back(intArg("volume", "Volume Adjust", -100, 100, "0"));
}

// Only the media name is required; loop defaults to 1 and the adjustment to 0. All arguments are
// checked before the players are requested, so a bad number never opens the media library.
std::unique_ptr<Command::Result> PlayMediaCommand::run(const std::vector<std::string>& a) {
    if (a.empty() || a[0].empty()) {
        return std::make_unique<ErrorResult>("Invalid Number of Arguments");
    }
    int loop = 1;
    if (a.size() > 1) {
        IntReading r = ReadLenientInt(a[1]);
        if (!r.isNumber()) {
            return std::make_unique<ErrorResult>("Invalid loop count: " + a[1]);
        }
        // Only the upper limit is applied here; the lower one follows where the repeats are
        // computed.
        loop = std::min(r.value, 100);
    }
    int adjust = 0;
    if (a.size() > 2) {
        IntReading r = ReadLenientInt(a[2]);
        if (!r.isNumber()) {
            return std::make_unique<ErrorResult>("Invalid volume adjustment: " + a[2]);
        }
        adjust = std::clamp(r.value, -100, 100);
    }
    MediaPlayers* players = TheMediaPlayers();
    if (!players) {
        return std::make_unique<ErrorResult>("Could not play media " + a[0] + ": " + MediaPlayersLibraryName() +
                                             " is missing");
    }
    // The loop count is the total number of plays, while the player takes the repeats after the
    // first. A loop of 3 passes 2; 1, 0 and negative counts all pass 0 and play once.
    if (!players->PlayInBackground(a[0], std::max(loop, 1) - 1, adjust)) {
        return std::make_unique<ErrorResult>("Could not play media " + a[0]);
    }
    return std::make_unique<Result>("Playing");
}

StopMediaCommand::StopMediaCommand() :
    Command("Stop Media", "Stops the media in the background started via a command") {
    args.push_back(mediaArg());
}

// A missing argument or a name that is not running is answered with a plain Result, not an
// ErrorResult.
std::unique_ptr<Command::Result> StopMediaCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return std::make_unique<Result>("Invalid Number of Arguments");
    }
    // Nothing plays in the background before the players are loaded.
    MediaPlayers* players = LoadedMediaPlayers();
    if (!players || !players->StopInBackground(a[0])) {
        LogInfo(VB_COMMAND, "Media: \"" + LogExcerpt(a[0]) + "\" is not running so can't stop via command\n");
        return std::make_unique<Result>("Media Not Running");
    }
    return std::make_unique<Result>("Stopped");
}

StopAllMediaCommand::StopAllMediaCommand() :
    Command("Stop All Media", "Stops all running media was was created via a Command") {
}

// Answers "Stopped" even when the library was never opened, since there is then nothing to stop.
std::unique_ptr<Command::Result> StopAllMediaCommand::run(const std::vector<std::string>&) {
    if (MediaPlayers* players = LoadedMediaPlayers()) {
        players->StopListedInBackground();
    }
    return std::make_unique<Result>("Stopped");
}
