/*
 * Receives text requests on a Unix datagram socket, carries them out and sends a reply to each
 * sender. Command_Initialize opens the socket, CommandProc drains it, and ProcessCommand wraps
 * runCommand, which splits a request at its commas and picks the action by the first field. The
 * actions work on shared objects such as the player, the sequence, the scheduler and the channel
 * tester, some of which may be null and are tested before use. Termination signals take a separate
 * path: the handler merely notifies a pipe, and HandleExitSignal does the shutdown work.
 */
#include "command.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

#include <json/value.h>

#include "LenientInt.h"
#include "Player.h"
#include "Scheduler.h"
#include "Sequence.h"
#include "SignalPipe.h"
#include "Warnings.h"
#include "channeltester/ChannelTester.h"
#include "commands/Commands.h"
#include "common.h"
#include "effects.h"
#include "gpio.h"
#include "log.h"
#include "mediaoutput/MediaOutputBase.h"
#include "mediaoutput/mediaoutput.h"
#include "settings.h"

// Stays 0 until Command_Initialize has bound the socket; GetZUVDUptime counts from it.
time_t zuvdStartTime = 0;

namespace {

// -1 means no open socket, which lets CloseCommand be called twice without harm.
int socket_fd = -1;
sockaddr_un server_address;

// Fields longer than this are refused: names of files and settings.
constexpr size_t MAX_FIELD = 1023;
// The command word is compared on at most this many characters.
constexpr size_t MAX_WORD = 63;

// The request split like strtok(",") does: empty fields are skipped.
class Fields {
public:
    // "e,,5" gives the two fields "e" and "5": an empty argument does not hold its place, and
    // those after it move down by one.
    explicit Fields(const std::string& text) {
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && text[i] == ',')
                ++i;
            if (i >= text.size())
                break;
            size_t end = text.find(',', i);
            if (end == std::string::npos)
                end = text.size();
            m_fields.emplace_back(text.substr(i, end - i));
            i = end;
        }
    }
    size_t size() const noexcept { return m_fields.size(); }
    // The field, or an empty text when it is missing.
    const std::string& operator[](size_t i) const {
        // Static, because the operator returns a reference that must outlive the call.
        static const std::string none;
        return i < m_fields.size() ? m_fields[i] : none;
    }
    bool has(size_t i) const noexcept { return i < m_fields.size(); }
    // A field of 1023 characters passes, one of 1024 does not.
    bool anyTooLong() const {
        for (const auto& f : m_fields)
            if (f.size() > MAX_FIELD)
                return true;
        return false;
    }

private:
    std::vector<std::string> m_fields;
};

// The attribute lets the compiler check the arguments against the format text, as it does for
// printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[COMMAND_REPLY_SIZE];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts the text to COMMAND_REPLY_SIZE - 1 characters, so a reply made here fits the
    // caller's response buffer.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

std::string missingArgument(int mode, const std::string& word) {
    return format("%d,0,Missing Argument,%s,,,,,,,,,\n", mode, word.c_str());
}

std::string tooLong(int mode, const std::string& word) {
    return format("%d,0,Argument Too Long,%s,,,,,,,,,\n", mode, word.c_str());
}

// Text of a JSON member; numbers are written in decimal.
std::string jsonText(const Json::Value& v, const char* key) {
    // isMember may be used on objects and null only, so the type is tested first. A missing member
    // and an unsupported type both give empty text.
    if (!v.isObject() || !v.isMember(key))
        return "";
    const Json::Value& m = v[key];
    if (m.isString())
        return m.asString();
    if (m.isIntegral())
        return std::to_string(m.asLargestInt());
    return "";
}

// A JSON member as an integer; text is read as a decimal number.
int jsonInt(const Json::Value& v, const char* key) {
    if (!v.isObject() || !v.isMember(key))
        return 0;
    const Json::Value& m = v[key];
    if (m.isIntegral())
        return (int)m.asLargestInt();
    // The cast drops the fraction: 12.9 becomes 12.
    if (m.isDouble())
        return (int)m.asDouble();
    if (m.isBool())
        return m.asBool() ? 1 : 0;
    if (m.isString())
        return LenientInt(m.asString());
    return 0;
}

// Returns a reference into v, or to a static null value, so v must outlive the result. Lookups can
// be chained without checks: from null, jsonText gives "" and jsonInt gives 0.
const Json::Value& jsonMember(const Json::Value& v, const char* key) {
    static const Json::Value null;
    return v.isObject() && v.isMember(key) ? v[key] : null;
}

// Empty text doubles as "not running". playerStatus relies on this: a non-empty name also tells it
// that the sequence pointer is not null.
std::string runningSequenceName() {
    return sequence && sequence->IsSequenceRunning() ? sequence->GetSequenceName() : std::string();
}

std::string mediaFilename(bool& exists) {
    // The name is copied while the lock is held, so the caller can use the result without locking.
    std::lock_guard<std::mutex> lk(mediaOutputLock);
    exists = mediaOutput != nullptr;
    return mediaOutput ? mediaOutput->m_mediaFile : std::string();
}

// The reply has one of three shapes: 14 fields while the player is active or a sequence runs on
// its own, 7 for a remote, and 5 when idle. A reader tells them apart by the mode and status in
// front, so positions must not shift.
std::string playerStatus(int mode) {
    const int volume = getVolume();
    std::string next = scheduler ? scheduler->GetNextPlaylistName() : std::string();
    std::string nextStart = scheduler ? scheduler->GetNextPlaylistStartStr() : std::string();
    const int localOverride = getSettingInt("localOverride", 0);
    const int status = Player::INSTANCE.GetStatus();

    if (status != 0) {
        Json::Value info = Player::INSTANCE.GetInfo();
        Json::Value entry = jsonMember(info, "currentEntry");
        // A dynamic entry holds the entry to report inside itself. That inner value is copied
        // before the assignment, because it is part of the value being overwritten.
        if (entry.isObject() && entry.isMember("dynamic"))
            entry = Json::Value(entry["dynamic"]);
        std::string type = jsonText(entry, "type");
        std::string seqName, mediaName;
        int elapsed = 0, remaining = 0;
        if (type == "both") {
            seqName = jsonText(jsonMember(entry, "sequence"), "sequenceName");
            const Json::Value& media = jsonMember(entry, "media");
            mediaName = jsonText(media, "mediaFilename");
            elapsed = jsonInt(media, "secondsElapsed");
            remaining = jsonInt(media, "secondsRemaining");
        } else if (type == "media") {
            mediaName = jsonText(entry, "mediaFilename");
            elapsed = jsonInt(entry, "secondsElapsed");
            remaining = jsonInt(entry, "secondsRemaining");
        } else if (type == "sequence") {
            seqName = jsonText(entry, "sequenceName");
            // These times come from the sequence object, not from the entry, and are cut to whole
            // seconds: 12999 ms gives 12.
            if (sequence) {
                elapsed = sequence->seqMSElapsed / 1000;
                remaining = sequence->seqMSRemaining / 1000;
            }
        } else if (type == "pause") {
            // A pause of 30 with 12 remaining has 18 elapsed.
            elapsed = jsonInt(entry, "duration") - jsonInt(entry, "remaining");
            remaining = jsonInt(entry, "remaining");
        }
        return format("%d,%d,%d,%s,%s,%s,%s,%d,%d,%d,%d,%s,%s,%d\n", mode, status, volume,
                      jsonText(info, "name").c_str(), type.c_str(), seqName.c_str(), mediaName.c_str(),
                      Player::INSTANCE.GetPosition(), jsonInt(info, "size"), elapsed, remaining, next.c_str(),
                      nextStart.c_str(), jsonInt(info, "repeat"));
    }

    std::string seqName = runningSequenceName();
    // A remote that has localOverride set and a sequence running skips this branch and gets the
    // 14-field reply further down.
    if (mode == REMOTE_MODE && !(localOverride && !seqName.empty())) {
        int elapsed = 0, remaining = 0;
        if (!seqName.empty()) {
            elapsed = sequence->seqMSElapsed / 1000;
            remaining = sequence->seqMSRemaining / 1000;
        }
        bool hasMedia = false;
        std::string media = mediaFilename(hasMedia);
        // When a media output exists, its times replace those of the sequence.
        if (hasMedia) {
            elapsed = mediaOutputStatus.secondsElapsed;
            remaining = mediaOutputStatus.secondsRemaining;
        }
        return format("%d,%d,%d,%s,%s,%d,%d\n", mode, 0, volume, seqName.c_str(), media.c_str(), elapsed, remaining);
    }
    // The player itself is at status 0 here, yet 1 is reported. The fixed empty and zero fields
    // keep the layout of the playlist reply above.
    if (!seqName.empty()) {
        return format("%d,%d,%d,,,%s,,0,0,%d,%d,%s,%s,0\n", mode, 1, volume, seqName.c_str(),
                      sequence->seqMSElapsed / 1000, sequence->seqMSRemaining / 1000, next.c_str(),
                      nextStart.c_str());
    }
    return format("%d,%d,%d,%s,%s\n", mode, 0, volume, next.c_str(), nextStart.c_str());
}

// The pause and single-step words act on a sequence played on its own or
// by the current playlist entry.
bool sequenceControllable() {
    if (!sequence || !sequence->IsSequenceRunning())
        return false;
    if (Player::INSTANCE.GetStatus() == 0)
        return true;
    // An entry of type "both" gives false even though it plays a sequence as well. The value from
    // GetInfo lives until the comparison is done, so the reference into it stays valid.
    return jsonText(jsonMember(Player::INSTANCE.GetInfo(), "currentEntry"), "type") == "sequence";
}

std::string skipItem(int mode, bool next) {
    // Statuses 1 and 3 go on to the skip. The others return early with 0 in the second field,
    // which is 1 when the skip is accepted.
    switch (Player::INSTANCE.GetStatus()) {
    case 0:
        return format("%d,%d,No playlist running\n", mode, 0);
    case 2:
        return format("%d,%d,Playlist is stopping gracefully\n", mode, 0);
    case 4:
        return format("%d,%d,Playlist is stopping\n", mode, 0);
    case 5:
        return format("%d,%d,Playlist is paused\n", mode, 0);
    case 1:
    case 3:
        break;
    default:
        return format("%d,%d,No playlist running\n", mode, 0);
    }
    // The reply is made before the skip, which may take a while.
    std::string reply = next ? format("%d,%d,Skipping to next playlist item\n", mode, 1)
                             : format("%d,%d,Skipping to previous playlist item\n", mode, 1);
    if (next)
        Player::INSTANCE.NextItem();
    else
        Player::INSTANCE.PrevItem();
    return reply;
}

// Runs the request; the reply text (possibly empty).
std::string runCommand(const std::string& request) {
    const int mode = getZUVmode();
    Fields f(request);
    // Reading field 0 before the check is fine, as a missing field gives empty text. A request
    // that is empty or holds nothing but commas has no field 0.
    std::string word = f[0];
    if (!f.has(0))
        return format("Invalid command: '%s'\n", "");
    if (word.size() > MAX_WORD)
        return format("Invalid command: '%.*s'\n", (int)MAX_WORD, word.c_str());

    // The test configuration is JSON with commas of its own: it is taken
    // whole and bounded by the tester's parser, not by the field limit.
    if (word == "SetTestMode") {
        // In SetTestMode,{"a":1,"b":2} everything after the first comma is the configuration,
        // including its second comma.
        size_t comma = request.find(',');
        std::string config = comma == std::string::npos ? std::string() : request.substr(comma + 1);
        bool on = ChannelTester::INSTANCE.SetupTest(config);
        return on ? format("0,%d,Test Mode Activated,,,,,,,,,\n", 1) : format("0,%d,Test Mode Deactivated,,,,,,,,,\n", 1);
    }
    // Stands before all the words below, so they can take their fields as bounded.
    if (f.anyTooLong())
        return tooLong(mode, word);

    if (word == "s")
        return playerStatus(mode);
    if (word == "P" || word == "p") {
        if (!f.has(1))
            return format("%d,%d,Unknown Playlist,,,,,,,,,,\n", mode, 0);
        // "p" plays with repeat, "P" once.
        const int repeat = word == "p" ? 1 : 0;
        const int start = f.has(2) ? LenientInt(f[2]) : 0;
        bool started = false;
        int scheduledRepeat = 0;
        // When the player is idle and the schedule calls for this same playlist with the same
        // repeat, the scheduler is asked to start it instead of the player. scheduledRepeat is
        // filled in by the call, so its comparison has to come last.
        if (Player::INSTANCE.GetStatus() == 0 && scheduler &&
            scheduler->GetPlaylistThatShouldBePlaying(scheduledRepeat) == f[1] && scheduledRepeat == repeat) {
            scheduler->CheckIfShouldBePlayingNow(1, -1);
            started = true;
        } else {
            started = Player::INSTANCE.StartPlaylist(f[1], repeat, start, -1, 1) != 0;
        }
        return started ? format("%d,%d,Playlist Started,,,,,,,,,,\n", mode, 1)
                       : format("%d,%d,Error Starting Playlist,,,,,,,,,,\n", mode, 0);
    }
    if (word == "S" || word == "StopGracefully") {
        int status = Player::INSTANCE.GetStatus();
        // Status 2 is a graceful stop already under way, so a second request is answered with "Not
        // playing".
        if (status == 1 || status == 3) {
            Player::INSTANCE.StopGracefully(1, 0);
            return format("%d,%d,Playlist Stopping Gracefully,,,,,,,,,,\n", mode, 1);
        }
        return format("%d,Not playing,,,,,,,,,,,\n", 0);
    }
    if (word == "L" || word == "StopGracefullyAfterLoop") {
        int status = Player::INSTANCE.GetStatus();
        // Unlike "S", this is accepted in status 2, so it can still be sent after a graceful stop
        // has begun.
        if (status == 1 || status == 2) {
            Player::INSTANCE.StopGracefully(1, 1);
            return format("%d,%d,Playlist Stopping Gracefully After Loop,,,,,,,,,,\n", mode, 1);
        }
        return format("%d,Not playing,,,,,,,,,,,\n", 0);
    }
    if (word == "d" || word == "StopNow") {
        int status = Player::INSTANCE.GetStatus();
        if (status == 1 || status == 2 || status == 3) {
            Player::INSTANCE.StopNow(1);
            return format("%d,%d,Playlist Stopping Now,,,,,,,,,,\n", mode, 1);
        }
        // With the player at status 0 the sequence belongs to no playlist and is closed directly.
        if (status == 0 && sequence && sequence->IsSequenceRunning()) {
            sequence->CloseSequenceFile();
            return format("%d,%d,Sequence Stopping Now,,,,,,,,,,\n", mode, 1);
        }
        return format("%d,%d,Not playing,,,,,,,,,,\n", mode, 0);
    }
    if (word == "R") {
        if (scheduler)
            scheduler->ReloadScheduleFile();
        return format("%d,%d,Reloading Schedule,,,,,,,,,,\n", mode, 1);
    }
    if (word == "v") {
        if (!f.has(1))
            return format("%d,%d,Invalid Volume,,,,,,,,,,\n", mode, 0);
        setVolume(LenientInt(f[1]));
        return format("%d,%d,Setting Volume,,,,,,,,,,\n", mode, 1);
    }
    if (word == "q") {
        int status = Player::INSTANCE.GetStatus();
        // The wait below holds up the calling thread, so CommandProc reads no further request for
        // those two seconds. It is skipped when nothing had to be stopped.
        if (status == 1 || status == 2 || status == 3) {
            Player::INSTANCE.StopNow(1);
            // Lets the stopped playlist's last frames and blanking go out.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        ShutdownZUVD(false);
        return "";
    }
    if (word == "restart") {
        // Unlike "q", this neither stops the playlist first nor waits.
        ShutdownZUVD(true);
        return "";
    }
    if (word == "e") {
        if (!f.has(1) || !f.has(2))
            return format("%d,%d,Invalid Effect,,,,,,,,,,\n", mode, 0);
        int id = StartEffect(f[1], LenientInt(f[2]), f.has(3) ? LenientInt(f[3]) : 0, false);
        // A negative id means the effect did not start; otherwise the id is returned so that the
        // sender can pass it to StopEffect later.
        if (id < 0)
            return format("%d,%d,Invalid Effect,,,,,,,,,,\n", mode, 0);
        return format("%d,%d,Starting Effect,%d,,,,,,,,,\n", mode, 1, id);
    }
    if (word == "t") {
        if (!f.has(1))
            return missingArgument(mode, word);
        int result = 1;
        // Text that reads as less than 1 is taken as a preset name, anything else as a number.
        // Only the lookup by name can set the last field to 0.
        if (LenientInt(f[1]) < 1)
            result = CommandManager::INSTANCE.TriggerPreset(f[1]) ? 1 : 0;
        else
            CommandManager::INSTANCE.TriggerPreset(LenientInt(f[1]));
        return format("%d,%d,Command Preset Triggered,%d,,,,,,,,,\n", mode, 1, result);
    }
    if (word == "GetTestMode")
        return ChannelTester::INSTANCE.GetConfig() + "\n";
    if (word == "LogLevel") {
        if (!f.has(1) || !f.has(2))
            return missingArgument(mode, word);
        if (f.anyTooLong())
            return tooLong(mode, word);
        if (ZUVLogger::INSTANCE.SetLevel(f[1].c_str(), f[2].c_str())) {
            // Both warnings are removed before at most one is added, so going from Excessive to
            // Debug does not leave the two side by side. The choice depends on the minimum over
            // the logger's levels, not on the level just set.
            WarningHolder::RemoveWarning("A Log Level is set to Excessive");
            WarningHolder::RemoveWarning("A Log Level is set to Debug");
            int minimum = ZUVLogger::INSTANCE.MinimumLogLevel();
            if (minimum == LOG_EXCESS)
                WarningHolder::AddWarning("A Log Level is set to Excessive");
            else if (minimum == LOG_DEBUG)
                WarningHolder::AddWarning("A Log Level is set to Debug");
            return format("%d,%d,Log Level Updated,%s,%s,,,,,,,,,\n", mode, 1, f[1].c_str(), f[2].c_str());
        }
        return format("%d,%d,Error Updating Log Level,%s,%s,,,,,,,,,\n", mode, 0, f[1].c_str(), f[2].c_str());
    }
    if (word == "SetSetting") {
        if (!f.has(1) || !f.has(2))
            return missingArgument(mode, word);
        if (f.anyTooLong())
            return tooLong(mode, word);
        // The value is a single field and ends at the next comma: SetSetting,Name,a,b stores "a".
        SetSetting(f[1], f[2]);
        return "";
    }
    if (word == "StopAllEffects") {
        StopAllEffects();
        return format("%d,%d,All Effects Stopped,,,,,,,,,,\n", mode, 1);
    }
    if (word == "StopEffectByName") {
        if (!f.has(1))
            return missingArgument(mode, word);
        // The text overload stops by name and its outcome is not reported; the "StopEffect" word
        // below uses the integer overload and answers according to its result.
        StopEffect(f[1]);
        return format("%d,%d,Stopping Effect,%s,,,,,,,,,\n", mode, 1, f[1].c_str());
    }
    if (word == "StopEffect") {
        if (!f.has(1))
            return missingArgument(mode, word);
        int id = LenientInt(f[1]);
        if (StopEffect(id))
            return format("%d,%d,Stopping Effect,%d,,,,,,,,,\n", mode, 1, id);
        return format("%d,%d,Stop Effect Failed,,,,,,,,,,\n", mode, 0);
    }
    if (word == "GetRunningEffects") {
        char* text = nullptr;
        // The text comes back through the pointer and belongs to this code, which copies it and
        // then frees it. The pointer may still be null, which free accepts.
        GetRunningEffects(format("%d,%d,Running Effects", mode, 1).c_str(), &text);
        std::string reply = text ? text : "";
        free(text);
        return reply;
    }
    if (word == "GetZUVDUptime") {
        // The cast matches %ld whatever the width of time_t.
        return format("%d,%d,ZUVD Uptime,%ld,,,,,,,,,\n", mode, 1, (long)(time(nullptr) - zuvdStartTime));
    }
    if (word == "StartSequence") {
        if (!f.has(1) || !f.has(2)) {
            LogDebug(VB_COMMAND, "Invalid command: %s\n", request.c_str());
            return missingArgument(mode, word);
        }
        if (!sequence)
            return "";
        // Both the player and the sequence must be idle, so a running show is not interrupted. A
        // refusal appears in the log alone; the reply is empty either way.
        if (Player::INSTANCE.GetStatus() == 0 && !sequence->IsSequenceRunning()) {
            if (sequence->OpenSequenceFile(f[1], 0, LenientInt(f[2])))
                sequence->StartSequence();
        } else {
            LogErr(VB_COMMAND, "Tried to start a sequence when a playlist or sequence is already running\n");
        }
        return "";
    }
    if (word == "StopSequence") {
        if (Player::INSTANCE.GetStatus() == 0 && sequence && sequence->IsSequenceRunning())
            sequence->CloseSequenceFile();
        else
            LogDebug(VB_COMMAND, "Tried to stop a sequence when no sequence is running\n");
        return "";
    }
    if (word == "ToggleSequencePause") {
        if (sequenceControllable())
            sequence->ToggleSequencePause();
        return "";
    }
    if (word == "SingleStepSequence" || word == "SingleStepSequenceBack") {
        // Stepping is allowed only while paused; otherwise the request is ignored with an empty
        // reply.
        if (sequenceControllable() && sequence->SequenceIsPaused()) {
            if (word == "SingleStepSequence")
                sequence->SingleStepSequence();
            else
                sequence->SingleStepSequenceBack();
        }
        return "";
    }
    if (word == "NextPlaylistItem")
        return skipItem(mode, true);
    if (word == "PrevPlaylistItem")
        return skipItem(mode, false);
    if (word == "SetupExtGPIO") {
        if (!f.has(1) || !f.has(2))
            return missingArgument(mode, word);
        if (f.anyTooLong())
            return tooLong(mode, word);
        int pin = LenientInt(f[1]);
        // SetupExtGPIO returns 0 for success, which is turned round here into the reply's 1.
        int ok = SetupExtGPIO(pin, f[2]) == 0 ? 1 : 0;
        return format("%d,%d,Configuring GPIO,%d,%s,,,,,,,,,\n", mode, ok, pin, f[2].c_str());
    }
    if (word == "ExtGPIO") {
        if (!f.has(1) || !f.has(2) || !f.has(3))
            return missingArgument(mode, word);
        if (f.anyTooLong())
            return tooLong(mode, word);
        int pin = LenientInt(f[1]);
        int value = LenientInt(f[3]);
        int result = ExtGPIO(pin, f[2], value);
        // Negative results are failures. Any other result, 0 included, is added as an extra field
        // after the value.
        if (result < 0)
            return format("%d,%d,Setting GPIO,%d,%s,%d,,,,,,,,\n", mode, 0, pin, f[2].c_str(), value);
        return format("%d,%d,Setting GPIO,%d,%s,%d,%d,,,,,,,\n", mode, 1, pin, f[2].c_str(), value, result);
    }
    return format("Invalid command: '%s'\n", word.c_str());
}

} // namespace

int Command_Initialize() {
    LogInfo(VB_COMMAND, "Initializing Command Module\n");
    signal(SIGINT, exit_handler);
    signal(SIGTERM, exit_handler);

    // Non-blocking is essential: CommandProc reads until nothing is left and would otherwise hang
    // in its last recvfrom. Datagrams keep each request whole, and close-on-exec keeps the socket
    // out of programs started later.
    socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_fd < 0) {
        perror("server: socket");
        exit(1);
    }
    mkdir("/run/zuvd", 0777);
    // mkdir's mode is reduced by the umask and has no effect on an existing directory, so the mode
    // is set again explicitly.
    chmod("/run/zuvd", 0777);

    memset(&server_address, 0, sizeof(server_address));
    server_address.sun_family = AF_UNIX;
    strcpy(server_address.sun_path, ZUVD_COMMAND_SOCKET);
    // A socket file left by an earlier run would make bind fail.
    unlink(ZUVD_COMMAND_SOCKET);
    // bind creates the socket file with 0777 less this mask, which is 0766, so other users can
    // write to it. The old mask is restored below because it applies to the whole process.
    mode_t old = umask(0011);
    if (bind(socket_fd, (sockaddr*)&server_address, sizeof(server_address)) < 0) {
        close(socket_fd);
        socket_fd = -1;
        perror("command socket bind");
        exit(1);
    }
    // A link that already exists is accepted as it is, and any other failure is only logged, since
    // the socket works without the link.
    if (symlink(ZUVD_COMMAND_SOCKET, "/tmp/ZUVD") != 0 && errno != EEXIST)
        LogDebug(VB_COMMAND, "Could not link /tmp/ZUVD: %s\n", strerror(errno));
    umask(old);
    zuvdStartTime = time(nullptr);
    return socket_fd;
}

void CloseCommand() {
    if (socket_fd >= 0) {
        close(socket_fd);
        unlink(ZUVD_COMMAND_SOCKET);
        socket_fd = -1;
    }
}

// Returns null when the reply was written to response, which must hold COMMAND_REPLY_SIZE bytes.
// Otherwise the reply is in the returned text, response is left untouched, and the caller must
// free the result.
char* ProcessCommand(char* command, char* response) {
    LogExcess(VB_COMMAND, "CMD: %s\n", command);
    std::string reply;
    // An exception from a command becomes an ordinary failure reply, so one bad request does not
    // end the process.
    try {
        reply = runCommand(command);
    } catch (const std::exception& e) {
        LogErr(VB_COMMAND, "Command '%s' failed: %s\n", command, e.what());
        reply = format("%d,0,Command Failed,,,,,,,,,,\n", (int)getZUVmode());
    }
    // The comparison includes equality because the terminator needs a byte of its own. Replies
    // that do not go through format, such as that of GetTestMode, can be this long.
    if (reply.size() >= COMMAND_REPLY_SIZE)
        return strdup(reply.c_str());
    memcpy(response, reply.c_str(), reply.size() + 1);
    return nullptr;
}

void CommandProc() {
    char request[4096];
    char response[COMMAND_REPLY_SIZE];
    sockaddr_un client;
    socklen_t clientLen = sizeof(client);
    memset(request, 0, sizeof(request));
    // One byte is kept back for the terminator, so at most 4095 bytes of a request are read; the
    // rest of a longer datagram is dropped.
    ssize_t received = recvfrom(socket_fd, request, sizeof(request) - 1, 0, (sockaddr*)&client, &clientLen);
    if (received < 1) {
        LogWarn(VB_COMMAND, "Command socket received but no bytes\n");
        return;
    }
    while (received >= 1) {
        request[received] = 0;
        // Just the command word is kept for the log line below, without its arguments.
        std::string word(request, strcspn(request, ","));
        memset(response, 0, sizeof(response));
        char* allocated = ProcessCommand(request, response);
        const char* reply = allocated ? allocated : response;
        ssize_t sent = sendto(socket_fd, reply, strlen(reply), 0, (sockaddr*)&client, clientLen);
        // Saved at once, before the logging calls can change errno. It has a meaning only when
        // sent is -1.
        int err = errno;
        LogDebug(VB_COMMAND, "%s - (%d %d %s) %s", word.c_str(), (int)sent, err, strerror(err), reply);
        // Must come after the log line, because reply may point into this memory. For a short
        // reply the pointer is null and free does nothing.
        free(allocated);
        memset(request, 0, sizeof(request));
        // recvfrom overwrites the length with the size of the sender's address, so it is reset to
        // the full size before each call.
        clientLen = sizeof(client);
        received = recvfrom(socket_fd, request, sizeof(request) - 1, 0, (sockaddr*)&client, &clientLen);
    }
}

// Runs in signal context, where logging, locking and closing outputs are not allowed, so it passes
// the number on and does nothing else.
void exit_handler(int signal) {
    SignalPipe::Notify(signal);
}

void HandleExitSignal(int signal) {
    LogInfo(VB_GENERAL, "Caught signal %d\n", signal);
    // An active media output is closed before the shutdown is requested.
    if (mediaOutputStatus.status == 1)
        CloseMediaOutput();
    ShutdownZUVD(false);
}
