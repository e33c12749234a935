/*
 * Carries out the playlist commands by reading their text arguments by position and calling the
 * one shared player. The commands that start a playlist go through startPlaylist, which passes the
 * player's refusal back as an error; stopping, skipping, pausing and inserting answer with a fixed
 * text whatever the player made of the call. Items are typed counting from 1 but handed over
 * counting from 0, with -1 for no particular item and -2 for a random one. Where a command has an
 * "If Not Running" argument, it is tested before the player is asked to start or insert anything.
 */
#include "PlaylistCommands.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "LenientInt.h"
#include "Player.h"
#include "PlaylistSchedule.h"
#include "common.h"
#include "log.h"

namespace {

// Only the exact texts "true" and "1" count as true; a missing argument, "True" or "yes" reads as
// false, so optional flags need no length check by the caller.
bool boolArg(const std::vector<std::string>& args, size_t i) {
    return i < args.size() && (args[i] == "true" || args[i] == "1");
}

// The fallback stands in only for an argument that is absent. One that is present but empty or not
// a number still goes through LenientInt.
int intArg(const std::vector<std::string>& args, size_t i, int fallback) {
    return i < args.size() ? LenientInt(args[i]) : fallback;
}

std::unique_ptr<Command::Result> reply(const std::string& text) {
    return std::make_unique<Command::Result>(text);
}

// A command that names a playlist refuses to run without the name (or,
// for "Start Playlist At Item", without the item) instead of reading past
// its arguments.
std::unique_ptr<Command::Result> missing(const std::string& command, const std::string& what) {
    LogWarn(VB_COMMAND, "Ignoring \"%s\": no %s was supplied\n", LogExcerpt(command).c_str(), LogExcerpt(what).c_str());
    return std::make_unique<Command::ErrorResult>(command + ": " + what + " is a required argument");
}

// Starts the playlist; "Playlist Starting" once it plays, else the reason it
// did not (a playlist that does not exist, cannot be read or is empty).
std::unique_ptr<Command::Result> startPlaylist(const std::string& command, const std::string& name, bool repeat,
                                               int startPosition) {
    // Filled in by the player when it declines; the reason then goes to both the log and the
    // caller, and the status becomes that of the error result.
    PlaylistStartRefusal refusal;
    if (Player::INSTANCE.StartPlaylist(name, repeat ? 1 : 0, startPosition, -1, 1, &refusal)) {
        return reply("Playlist Starting");
    }
    LogWarn(VB_COMMAND, "\"%s\" did not start playlist %s: %s\n", LogExcerpt(command).c_str(), LogExcerpt(name).c_str(),
            LogExcerpt(refusal.reason).c_str());
    return std::make_unique<Command::ErrorResult>(refusal.reason, refusal.status);
}

// True when ifNotRunning is given and true and the playlist is the current one.
bool alreadyRunning(const std::vector<std::string>& args, size_t i, const std::string& name) {
    // The flag is tested first, so without it the player is not asked. Only the name is compared:
    // a request for the same playlist with another repeat or item also counts as running, and
    // leaves it as it is.
    return boolArg(args, i) && Player::INSTANCE.GetPlaylistName() == name;
}

Command::CommandArg playlistArg(const std::string& url) {
    Command::CommandArg a("name", "string", "Playlist Name");
    a.contentListUrl = url;
    return a;
}

// The default is the text "false", which agrees with what boolArg makes of an argument left out.
Command::CommandArg boolArgDesc(const std::string& name, const std::string& desc) {
    Command::CommandArg a(name, "bool", desc, true);
    a.defaultValue = "false";
    return a;
}

// The bounds and the default describe the argument to whoever offers the command. The run methods
// take their own fallback for an argument left out, so the two must be kept in step by hand.
Command::CommandArg intArgDesc(const std::string& name, const std::string& desc, int min, int max,
                               const std::string& def) {
    Command::CommandArg a(name, "int", desc, true);
    a.min = min;
    a.max = max;
    a.defaultValue = def;
    return a;
}

} // namespace

StopPlaylistCommand::StopPlaylistCommand() : Command("Stop Now") {
}

std::unique_ptr<Command::Result> StopPlaylistCommand::run(const std::vector<std::string>&) {
    Player::INSTANCE.StopNow(1);
    return reply("Stopped");
}

StopGracefullyPlaylistCommand::StopGracefullyPlaylistCommand() : Command("Stop Gracefully") {
    args.emplace_back("loop", "bool", "After Loop");
}

std::unique_ptr<Command::Result> StopGracefullyPlaylistCommand::run(const std::vector<std::string>& a) {
    // Without the argument this passes 0, the same call Toggle Playlist makes for "Gracefully";
    // with it, the same call as for "After Loop".
    Player::INSTANCE.StopGracefully(1, boolArg(a, 0) ? 1 : 0);
    return reply("Stopping");
}

RestartPlaylistCommand::RestartPlaylistCommand() : Command("Restart Playlist Item") {
}

std::unique_ptr<Command::Result> RestartPlaylistCommand::run(const std::vector<std::string>&) {
    Player::INSTANCE.RestartItem();
    return reply("Restarting");
}

NextPlaylistCommand::NextPlaylistCommand() : Command("Next Playlist Item") {
}

std::unique_ptr<Command::Result> NextPlaylistCommand::run(const std::vector<std::string>&) {
    Player::INSTANCE.NextItem();
    return reply("Next Item Playing");
}

PrevPlaylistCommand::PrevPlaylistCommand() : Command("Prev Playlist Item") {
}

std::unique_ptr<Command::Result> PrevPlaylistCommand::run(const std::vector<std::string>&) {
    Player::INSTANCE.PrevItem();
    return reply("Prev Item Playing");
}

StartPlaylistCommand::StartPlaylistCommand() : Command("Start Playlist") {
    // The order of these descriptions is the order in which run reads its arguments: 0 the
    // playlist, 1 repeat, 2 ifNotRunning. Putting a new one in the middle shifts the indexes
    // there.
    args.push_back(playlistArg("api/playlists/playable"));
    args.push_back(boolArgDesc("repeat", "Repeat"));
    args.push_back(boolArgDesc("ifNotRunning", "If Not Running"));
}

std::unique_ptr<Command::Result> StartPlaylistCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        LogWarn(VB_COMMAND, "Ignoring StartPlaylistCommand as no Playlist was supplied\n");
        return std::make_unique<Command::ErrorResult>("Playlist is a requirement argument");
    }
    bool repeat = boolArg(a, 1);
    // Answers as if the start had succeeded, so a caller that repeats the command neither restarts
    // the playlist nor gets an error.
    if (alreadyRunning(a, 2, a[0])) {
        return reply("Playlist Starting");
    }
    // `name` is the command's own name, used for the log; the playlist is a[0]. The -1 asks for no
    // particular item.
    return startPlaylist(name, a[0], repeat, -1);
}

TogglePlaylistCommand::TogglePlaylistCommand() : Command("Toggle Playlist") {
    args.push_back(playlistArg("api/playlists/playable"));
    args.push_back(boolArgDesc("repeat", "Repeat"));
    Command::CommandArg stop("stop", "string", "Stop Type");
    stop.contents = { "Gracefully", "After Loop", "Now" };
    stop.defaultValue = "Gracefully";
    args.push_back(stop);
}

std::unique_ptr<Command::Result> TogglePlaylistCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return missing(name, "Playlist Name");
    }
    bool repeat = boolArg(a, 1);
    // Text other than "Now" and "After Loop" also ends up at the graceful stop, through the last
    // branch below.
    std::string stopType = a.size() > 2 ? a[2] : "Gracefully";
    // Stops only when this very playlist is the one playing. While another one plays, the command
    // is a request to start this one, and the stop type plays no part.
    if (!Player::INSTANCE.IsPlaying() || Player::INSTANCE.GetPlaylistName() != a[0]) {
        return startPlaylist(name, a[0], repeat, -1);
    }
    if (stopType == "Now") {
        Player::INSTANCE.StopNow(1);
    } else if (stopType == "After Loop") {
        Player::INSTANCE.StopGracefully(1, 1);
    } else {
        Player::INSTANCE.StopGracefully(1, 0);
    }
    return reply("Playlist Stopping");
}

StartPlaylistAtCommand::StartPlaylistAtCommand() : Command("Start Playlist At Item") {
    args.push_back(playlistArg("api/playlists"));
    Command::CommandArg item("item", "int", "Item Index");
    // These bounds are only part of the description; run accepts 0 and numbers above 100 as well.
    item.min = 1;
    item.max = 100;
    args.push_back(item);
    args.push_back(boolArgDesc("repeat", "Repeat"));
    args.push_back(boolArgDesc("ifNotRunning", "If Not Running"));
}

std::unique_ptr<Command::Result> StartPlaylistAtCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return missing(name, "Playlist Name");
    }
    if (a.size() < 2) {
        return missing(name, "Item Index");
    }
    const std::string& playlistName = a[0];
    // Items count from 1; 0 and text without a number start at the
    // beginning. A negative or an oversized number is no item, and item - 1
    // below must not overflow.
    const IntReading itemReading = ReadLenientInt(a[1]);
    // Checked before the running test below, so a bad item is refused with status 400 even when
    // the playlist already plays. "-1" is refused here; otherwise item - 1 would give -2, which
    // means a random item.
    if (!itemReading.lenientValueIn(0, INT_MAX)) {
        LogWarn(VB_COMMAND, "Ignoring \"%s\": item '%s' is out of range\n", LogExcerpt(name).c_str(),
                LogExcerpt(a[1]).c_str());
        return std::make_unique<Command::ErrorResult>(
            name + ": item " + LogExcerpt(a[1]) + " is out of range (items count from 1)", 400);
    }
    const int item = itemReading.value;
    bool repeat = boolArg(a, 2);
    if (alreadyRunning(a, 3, playlistName)) {
        return reply("Playlist Starting");
    }

    // Set by the schedule through the call below; it stays 0 when there is no schedule.
    int scheduledRepeat = 0;
    PlaylistSchedule* schedule = ThePlaylistSchedule();
    std::string scheduled = schedule ? schedule->GetPlaylistThatShouldBePlaying(scheduledRepeat) : "";
    // The player's playlist name counts as current only while the player is not idle.
    bool idle = Player::INSTANCE.GetStatus() == PLAYER_IDLE;
    bool isCurrent = !idle && Player::INSTANCE.GetPlaylistName() == playlistName;
    // When the schedule would be playing this same playlist with the same repeat, the start is
    // left to the schedule instead of being made directly. The schedule's repeat is a number, so
    // it is reduced to zero or not zero first: 2 matches a repeat of true. A playlist that is
    // already current is not handed over and takes the direct start below.
    if (schedule && !scheduled.empty() && scheduled == playlistName && repeat == (scheduledRepeat != 0) && !isCurrent) {
        // Cleared before the schedule checks, so that the check runs with no forced stop on
        // record.
        Player::INSTANCE.ClearForceStopped();
        schedule->CheckIfShouldBePlayingNow(1, -1);
        return reply("Playlist Starting");
    }
    // Item 3 becomes position 2. Item 0, or text without a number, becomes -1, the same value
    // Start Playlist passes.
    return startPlaylist(name, playlistName, repeat, item - 1);
}

StartPlaylistAtRandomCommand::StartPlaylistAtRandomCommand() : Command("Start Playlist At Random Item") {
    args.push_back(playlistArg("api/playlists"));
    args.push_back(boolArgDesc("repeat", "Repeat"));
    args.push_back(boolArgDesc("ifNotRunning", "If Not Running"));
}

std::unique_ptr<Command::Result> StartPlaylistAtRandomCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return missing(name, "Playlist Name");
    }
    bool repeat = boolArg(a, 1);
    if (alreadyRunning(a, 2, a[0])) {
        return reply("Playlist Starting");
    }
    // The -2 asks for a random item, where Start Playlist passes -1.
    return startPlaylist(name, a[0], repeat, -2);
}

InsertPlaylistCommand::InsertPlaylistCommand() :
    Command("Insert Playlist After Current",
            "After the current item of the currently running playlist is complete, run the new playlist.  When "
            "complete, resumes the original playlist at the next position.") {
    args.push_back(playlistArg("api/playlists/playable"));
    args.push_back(intArgDesc("startItem", "Start Item Index", -1, 100, "-1"));
    args.push_back(intArgDesc("endItem", "End Item Index", -1, 100, "-1"));
    args.push_back(boolArgDesc("ifNotRunning", "If Not Running"));
}

std::unique_ptr<Command::Result> InsertPlaylistCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return missing(name, "Playlist Name");
    }
    // Raising to 0 before subtracting makes an absent argument, -1 and 0 all come out as -1, no
    // position, while 5 becomes 4. Without it, a typed -1 would become -2 and ask for a random
    // start.
    int start = std::max(intArg(a, 1, -1), 0) - 1;
    int end = std::max(intArg(a, 2, -1), 0) - 1;
    // The answer below is the same when the insert is skipped because the playlist is already
    // current.
    if (!alreadyRunning(a, 3, a[0])) {
        Player::INSTANCE.InsertPlaylistAsNext(a[0], start, end);
    }
    return reply("Playlist Inserted");
}

InsertPlaylistImmediate::InsertPlaylistImmediate() :
    Command("Insert Playlist Immediate", "If possible, pauses the currently running playlist and then runs the new "
                                         "playlist.  When complete, resumes the original playlist where it was "
                                         "paused.") {
    args.push_back(playlistArg("api/playlists/playable"));
    // The described default is 0 here and -1 in the command above; run turns both into position
    // -1.
    args.push_back(intArgDesc("startItem", "Start Item Index", 0, 100, "0"));
    args.push_back(intArgDesc("endItem", "End Item Index", 0, 100, "0"));
    args.push_back(boolArgDesc("ifNotRunning", "If Not Running"));
}

std::unique_ptr<Command::Result> InsertPlaylistImmediate::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return missing(name, "Playlist Name");
    }
    int start = std::max(intArg(a, 1, -1), 0) - 1;
    int end = std::max(intArg(a, 2, -1), 0) - 1;
    if (!alreadyRunning(a, 3, a[0])) {
        Player::INSTANCE.InsertPlaylistImmediate(a[0], start, end);
    }
    return reply("Playlist Inserted");
}

InsertRandomItemFromPlaylistCommand::InsertRandomItemFromPlaylistCommand() :
    Command("Insert Random Item From Playlist",
            "Run a random item from the given playlist.  When complete, resumes the original playlist.") {
    args.push_back(playlistArg("api/playlists/playable"));
    args.push_back(boolArgDesc("immediate", "Immediate"));
}

std::unique_ptr<Command::Result> InsertRandomItemFromPlaylistCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return missing(name, "Playlist Name");
    }
    // The flag only chooses when the item runs: pausing the current one, or, when it is false or
    // absent, after it. Both calls pass -2 as the start to have the item picked at random.
    if (boolArg(a, 1)) {
        Player::INSTANCE.InsertPlaylistImmediate(a[0], -2, 0);
    } else {
        Player::INSTANCE.InsertPlaylistAsNext(a[0], -2, 0);
    }
    return reply("Playlist Inserted");
}

PlaylistPauseCommand::PlaylistPauseCommand() : Command("Pause Playlist") {
}

std::unique_ptr<Command::Result> PlaylistPauseCommand::run(const std::vector<std::string>&) {
    // The answer does not depend on whether there was anything to pause.
    Player::INSTANCE.Pause();
    return reply("Playlist Paused");
}

PlaylistResumeCommand::PlaylistResumeCommand() : Command("Resume Playlist") {
}

std::unique_ptr<Command::Result> PlaylistResumeCommand::run(const std::vector<std::string>&) {
    Player::INSTANCE.Resume();
    return reply("Playlist Resumed");
}
