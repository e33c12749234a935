#include "command.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <json/value.h>

#include "ChannelTester.h"
#include "CommandReplies.h"
#include "Commands.h"
#include "DescriptorLimit.h"
#include "ExceptionBoundary.h"
#include "LenientInt.h"
#include "MediaOutputBase.h"
#include "MonotonicTime.h"
#include "Player.h"
#include "Scheduler.h"
#include "Sequence.h"
#include "SignalPipe.h"
#include "Warnings.h"
#include "common.h"
#include "effects.h"
#include "gpio.h"
#include "log.h"
#include "mediaoutput.h"
#include "settings.h"

time_t zuvdStartTime = 0;

namespace {

int socket_fd = -1;
sockaddr_un server_address;

// Fields longer than this are refused: names of files and settings.
constexpr size_t MAX_FIELD = 1023;
// The command word is compared on at most this many characters.
constexpr size_t MAX_WORD = 63;
// A sequence started on the socket starts at most this far in: a day.
constexpr int MAX_START_SECOND = 86400;
// Datagrams served in one main-loop pass; the rest wait for the next pass,
// so that a steady stream of requests never keeps the loop from its other
// work (the player, timers, network input).
constexpr int MAX_DATAGRAMS_PER_PASS = 16;

// The request split like strtok(",") does: empty fields are skipped.
class Fields {
public:
    explicit Fields(const std::string& text) {
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && text[i] == ',') {
                ++i;
            }
            if (i >= text.size()) {
                break;
            }
            size_t end = text.find(',', i);
            if (end == std::string::npos) {
                end = text.size();
            }
            m_fields.emplace_back(text.substr(i, end - i));
            i = end;
        }
    }
    size_t size() const noexcept { return m_fields.size(); }
    // The field, or an empty text when it is missing.
    const std::string& operator[](size_t i) const {
        static const std::string none;
        return i < m_fields.size() ? m_fields[i] : none;
    }
    bool has(size_t i) const noexcept { return i < m_fields.size(); }
    bool anyTooLong() const {
        for (const auto& f : m_fields) {
            if (f.size() > MAX_FIELD) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::string> m_fields;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[COMMAND_REPLY_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// A reply that quotes fields of the request as they are, NULs included,
// bounded as a formatted one is.
std::string quoting(std::string reply) {
    if (reply.size() >= COMMAND_REPLY_SIZE) {
        reply.resize(COMMAND_REPLY_SIZE - 1);
    }
    return reply;
}

// Text of a JSON member; numbers are written in decimal.
std::string jsonText(const Json::Value& v, const char* key) {
    if (!v.isObject() || !v.isMember(key)) {
        return "";
    }
    const Json::Value& m = v[key];
    if (m.isString()) {
        return m.asString();
    }
    if (m.isIntegral()) {
        return std::to_string(m.asLargestInt());
    }
    return "";
}

// A JSON member as an integer; text is read as a decimal number.
int jsonInt(const Json::Value& v, const char* key) {
    if (!v.isObject() || !v.isMember(key)) {
        return 0;
    }
    const Json::Value& m = v[key];
    if (m.isIntegral()) {
        return (int)m.asLargestInt();
    }
    if (m.isDouble()) {
        return (int)m.asDouble();
    }
    if (m.isBool()) {
        return m.asBool() ? 1 : 0;
    }
    if (m.isString()) {
        return LenientInt(m.asString());
    }
    return 0;
}

const Json::Value& jsonMember(const Json::Value& v, const char* key) {
    static const Json::Value null;
    return v.isObject() && v.isMember(key) ? v[key] : null;
}

std::string runningSequenceName() {
    return sequence && sequence->IsSequenceRunning() ? sequence->GetSequenceName() : std::string();
}

std::string mediaFilename(bool& exists) {
    std::lock_guard<std::mutex> lk(mediaOutputLock);
    exists = mediaOutput != nullptr;
    return mediaOutput ? mediaOutput->m_mediaFile : std::string();
}

std::string playerStatus(int mode) {
    const int volume = getVolume();
    std::string next = scheduler ? scheduler->GetNextPlaylistName() : std::string();
    std::string nextStart = scheduler ? scheduler->GetNextPlaylistStartStr() : std::string();
    const int localOverride = getSettingInt("localOverride", 0);
    const int status = Player::INSTANCE.GetStatus();

    if (status != PLAYER_IDLE) {
        Json::Value info = Player::INSTANCE.GetInfo();
        Json::Value entry = jsonMember(info, "currentEntry");
        if (entry.isObject() && entry.isMember("dynamic")) {
            entry = Json::Value(entry["dynamic"]);
        }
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
            if (sequence) {
                elapsed = sequence->seqMSElapsed / 1000;
                remaining = sequence->seqMSRemaining / 1000;
            }
        } else if (type == "pause") {
            elapsed = jsonInt(entry, "duration") - jsonInt(entry, "remaining");
            remaining = jsonInt(entry, "remaining");
        }
        return format("%d,%d,%d,%s,%s,%s,%s,%d,%d,%d,%d,%s,%s,%d\n", mode, status, volume,
                      jsonText(info, "name").c_str(), type.c_str(), seqName.c_str(), mediaName.c_str(),
                      Player::INSTANCE.GetPosition(), jsonInt(info, "size"), elapsed, remaining, next.c_str(),
                      nextStart.c_str(), jsonInt(info, "repeat"));
    }

    std::string seqName = runningSequenceName();
    if (mode == REMOTE_MODE && !(localOverride && !seqName.empty())) {
        int elapsed = 0, remaining = 0;
        if (!seqName.empty()) {
            elapsed = sequence->seqMSElapsed / 1000;
            remaining = sequence->seqMSRemaining / 1000;
        }
        bool hasMedia = false;
        std::string media = mediaFilename(hasMedia);
        if (hasMedia) {
            elapsed = mediaOutputStatus.secondsElapsed;
            remaining = mediaOutputStatus.secondsRemaining;
        }
        return format("%d,%d,%d,%s,%s,%d,%d\n", mode, 0, volume, seqName.c_str(), media.c_str(), elapsed, remaining);
    }
    if (!seqName.empty()) {
        return format("%d,%d,%d,,,%s,,0,0,%d,%d,%s,%s,0\n", mode, 1, volume, seqName.c_str(),
                      sequence->seqMSElapsed / 1000, sequence->seqMSRemaining / 1000, next.c_str(), nextStart.c_str());
    }
    return format("%d,%d,%d,%s,%s\n", mode, 0, volume, next.c_str(), nextStart.c_str());
}

// The pause and single-step words act on a sequence played on its own or
// by the current playlist entry.
bool sequenceControllable() {
    if (!sequence || !sequence->IsSequenceRunning()) {
        return false;
    }
    if (Player::INSTANCE.GetStatus() == PLAYER_IDLE) {
        return true;
    }
    return jsonText(jsonMember(Player::INSTANCE.GetInfo(), "currentEntry"), "type") == "sequence";
}

// One request as the handlers see it.
struct Request {
    int mode;                // the system mode, first field of most replies
    const std::string& word; // the command word
    const Fields& f;         // f[0] is the word, f[1] its first argument
    const std::string& text; // the whole request
};

std::string skipItem(int mode, bool next) {
    switch (Player::INSTANCE.GetStatus()) {
    case PLAYER_IDLE:
        return format("%d,%d,No playlist running\n", mode, 0);
    case PLAYER_STOPPING_GRACEFULLY:
        return format("%d,%d,Playlist is stopping gracefully\n", mode, 0);
    case PLAYER_STOPPING_NOW:
        return format("%d,%d,Playlist is stopping\n", mode, 0);
    case PLAYER_PAUSED:
        return format("%d,%d,Playlist is paused\n", mode, 0);
    case PLAYER_PLAYING:
    case PLAYER_STOPPING_AFTER_LOOP:
        break;
    default:
        return format("%d,%d,No playlist running\n", mode, 0);
    }
    // The reply is made before the skip, which may take a while.
    std::string reply = next ? format("%d,%d,Skipping to next playlist item\n", mode, 1)
                             : format("%d,%d,Skipping to previous playlist item\n", mode, 1);
    if (next) {
        Player::INSTANCE.NextItem();
    } else {
        Player::INSTANCE.PrevItem();
    }
    return reply;
}

std::string status(const Request& r) {
    return playerStatus(r.mode);
}

std::string startPlaylist(const Request& r) {
    const int repeat = r.word == "p" ? 1 : 0;
    const int start = r.f.has(2) ? LenientInt(r.f[2]) : 0;
    bool started = false;
    int scheduledRepeat = 0;
    if (Player::INSTANCE.GetStatus() == PLAYER_IDLE && scheduler &&
        scheduler->GetPlaylistThatShouldBePlaying(scheduledRepeat) == r.f[1] && scheduledRepeat == repeat) {
        scheduler->CheckIfShouldBePlayingNow(1, -1);
        started = true;
    } else {
        started = Player::INSTANCE.StartPlaylist(r.f[1], repeat, start, -1, 1) != 0;
    }
    return started ? format("%d,%d,Playlist Started,,,,,,,,,,\n", r.mode, 1)
                   : format("%d,%d,Error Starting Playlist,,,,,,,,,,\n", r.mode, 0);
}

std::string stopGracefully(const Request& r) {
    int status = Player::INSTANCE.GetStatus();
    if (status == PLAYER_PLAYING || status == PLAYER_STOPPING_AFTER_LOOP) {
        Player::INSTANCE.StopGracefully(1, 0);
        return format("%d,%d,Playlist Stopping Gracefully,,,,,,,,,,\n", r.mode, 1);
    }
    return format("%d,Not playing,,,,,,,,,,,\n", 0);
}

std::string stopGracefullyAfterLoop(const Request& r) {
    int status = Player::INSTANCE.GetStatus();
    if (status == PLAYER_PLAYING || status == PLAYER_STOPPING_GRACEFULLY) {
        Player::INSTANCE.StopGracefully(1, 1);
        return format("%d,%d,Playlist Stopping Gracefully After Loop,,,,,,,,,,\n", r.mode, 1);
    }
    return format("%d,Not playing,,,,,,,,,,,\n", 0);
}

std::string stopNow(const Request& r) {
    int status = Player::INSTANCE.GetStatus();
    if (PlayerStatusIsRunning(status)) {
        Player::INSTANCE.StopNow(1);
        return format("%d,%d,Playlist Stopping Now,,,,,,,,,,\n", r.mode, 1);
    }
    if (status == PLAYER_IDLE && sequence && sequence->IsSequenceRunning()) {
        sequence->CloseSequenceFile();
        return format("%d,%d,Sequence Stopping Now,,,,,,,,,,\n", r.mode, 1);
    }
    return format("%d,%d,Not playing,,,,,,,,,,\n", r.mode, 0);
}

std::string reloadSchedule(const Request& r) {
    if (scheduler) {
        scheduler->ReloadScheduleFile();
    }
    return format("%d,%d,Reloading Schedule,,,,,,,,,,\n", r.mode, 1);
}

// A whole number, as "Volume Set" takes it; other text keeps the volume.
std::string volume(const Request& r) {
    const IntReading v = ReadLenientInt(r.f[1]);
    if (!v.isNumber()) {
        return format("%d,%d,Invalid Volume,,,,,,,,,,\n", r.mode, 0);
    }
    setVolume(v.value);
    return format("%d,%d,Setting Volume,,,,,,,,,,\n", r.mode, 1);
}

std::string quit(const Request&) {
    int status = Player::INSTANCE.GetStatus();
    if (PlayerStatusIsRunning(status)) {
        Player::INSTANCE.StopNow(1);
        // Lets the stopped playlist's last frames and blanking go out.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ShutdownZUVD(false);
    return "";
}

std::string restart(const Request&) {
    ShutdownZUVD(true);
    return "";
}

std::string startEffect(const Request& r) {
    int id = StartEffect(r.f[1], LenientInt(r.f[2]), r.f.has(3) ? LenientInt(r.f[3]) : 0, false);
    if (id < 0) {
        return format("%d,%d,Invalid Effect,,,,,,,,,,\n", r.mode, 0);
    }
    return format("%d,%d,Starting Effect,%d,,,,,,,,,\n", r.mode, 1, id);
}

// Why a preset did nothing, as one field of the reply: one line, no commas,
// short enough for the utility's reply buffer.
std::string reasonField(const std::string& text) {
    std::string field = LogExcerpt(text, 160);
    std::replace(field.begin(), field.end(), ',', ';');
    return field;
}

// The reply to a trigger once its outcome is known (or no longer waited
// for): a preset none of whose commands could run fails with the reasons.
std::string presetReply(int mode, const PresetOutcome& outcome) {
    if (outcome.NothingRan()) {
        return format("%d,%d,Command Preset Failed,%d,%s,,,,,,,,\n", mode, 0, 1,
                      reasonField(outcome.Failures()).c_str());
    }
    return format("%d,%d,Command Preset Triggered,%d,,,,,,,,,\n", mode, 1, 1);
}

// While the main loop serves a datagram: where a trigger whose outcome the
// preset thread has yet to give leaves it, so that the reply is sent once it
// is known and the loop is not held meanwhile.
DeferredReply* deferReplyTo = nullptr;

// A name or slot that no preset has triggers nothing: the reply says so
// instead of "Triggered", in the same fields (the trigger's result, 0). A
// preset none of whose commands could run fails with the first reason.
std::string triggerPreset(const Request& r) {
    const int slot = LenientInt(r.f[1]);
    std::shared_ptr<PresetOutcome> outcome = slot < 1 ? CommandManager::INSTANCE.TriggerPresetWatched(r.f[1])
                                                      : CommandManager::INSTANCE.TriggerPresetWatched(slot);
    if (!outcome) {
        return format("%d,%d,Command Preset Not Found,%d,,,,,,,,,\n", r.mode, 0, 0);
    }
    // A command the file names wrong is known at once; a refusal comes from
    // the preset thread as soon as it has run the commands queued before.
    if (deferReplyTo && !outcome->DecidedElseWakeMainLoop()) {
        *deferReplyTo = DeferredReply{ r.mode, std::move(outcome), presetReply };
        return std::string();
    }
    outcome->WaitDecided(PresetOutcome::ANSWER_WAIT);
    return presetReply(r.mode, *outcome);
}

std::string getTestMode(const Request&) {
    return ChannelTester::INSTANCE.GetConfig() + "\n";
}

// The test configuration is JSON with commas of its own: it is taken whole
// and bounded by the tester's parser, not by the field limit.
std::string setTestMode(const Request& r) {
    size_t comma = r.text.find(',');
    std::string config = comma == std::string::npos ? std::string() : r.text.substr(comma + 1);
    bool on = ChannelTester::INSTANCE.SetupTest(config);
    return on ? format("0,%d,Test Mode Activated,,,,,,,,,\n", 1) : format("0,%d,Test Mode Deactivated,,,,,,,,,\n", 1);
}

std::string logLevel(const Request& r) {
    const std::string& logger = r.f[1];
    const std::string& level = r.f[2];
    // A name that holds a NUL names no logger and no level.
    if (HoldsNul(logger) || HoldsNul(level) || !ZUVLogger::INSTANCE.SetLevel(logger.c_str(), level.c_str())) {
        return quoting(std::to_string(r.mode) + ",0,Error Updating Log Level," + logger + "," + level + ",,,,,,,,,\n");
    }
    WarningHolder::RemoveWarning("A Log Level is set to Excessive");
    WarningHolder::RemoveWarning("A Log Level is set to Debug");
    int minimum = ZUVLogger::INSTANCE.MinimumLogLevel();
    if (minimum == LOG_EXCESS) {
        WarningHolder::AddWarning("A Log Level is set to Excessive");
    } else if (minimum == LOG_DEBUG) {
        WarningHolder::AddWarning("A Log Level is set to Debug");
    }
    return quoting(std::to_string(r.mode) + ",1,Log Level Updated," + logger + "," + level + ",,,,,,,,,\n");
}

std::string setSetting(const Request& r) {
    SetSetting(r.f[1], r.f[2]);
    return "";
}

std::string stopAllEffects(const Request& r) {
    StopAllEffects();
    return format("%d,%d,All Effects Stopped,,,,,,,,,,\n", r.mode, 1);
}

std::string stopEffectByName(const Request& r) {
    StopEffect(r.f[1]);
    return quoting(std::to_string(r.mode) + ",1,Stopping Effect," + r.f[1] + ",,,,,,,,,\n");
}

std::string stopEffect(const Request& r) {
    int id = LenientInt(r.f[1]);
    if (StopEffect(id)) {
        return format("%d,%d,Stopping Effect,%d,,,,,,,,,\n", r.mode, 1, id);
    }
    return format("%d,%d,Stop Effect Failed,,,,,,,,,,\n", r.mode, 0);
}

std::string getRunningEffects(const Request& r) {
    char* text = nullptr;
    GetRunningEffects(format("%d,%d,Running Effects", r.mode, 1).c_str(), &text);
    std::string reply = text ? text : "";
    free(text);
    return reply;
}

std::string uptime(const Request& r) {
    return format("%d,%d,ZUVD Uptime,%ld,,,,,,,,,\n", r.mode, 1, (long)(time(nullptr) - zuvdStartTime));
}

std::string startSequence(const Request& r) {
    if (!sequence) {
        return "";
    }
    // Seconds become milliseconds and frames: a number beyond a day is no
    // start position (a negative one starts at the beginning).
    const IntReading startSecond = ReadLenientInt(r.f[2]);
    if (!startSecond.lenientValueIn(INT_MIN, MAX_START_SECOND)) {
        LogWarn(VB_COMMAND, "Invalid start second in command: " + LogExcerpt(r.text) + "\n");
        return "";
    }
    if (Player::INSTANCE.GetStatus() == PLAYER_IDLE && !sequence->IsSequenceRunning()) {
        if (sequence->OpenSequenceFile(r.f[1], 0, startSecond.value)) {
            sequence->StartSequence();
        }
    } else {
        LogErr(VB_COMMAND, "Tried to start a sequence when a playlist or sequence is already running\n");
    }
    return "";
}

std::string stopSequence(const Request&) {
    if (Player::INSTANCE.GetStatus() == PLAYER_IDLE && sequence && sequence->IsSequenceRunning()) {
        sequence->CloseSequenceFile();
    } else {
        LogDebug(VB_COMMAND, "Tried to stop a sequence when no sequence is running\n");
    }
    return "";
}

std::string toggleSequencePause(const Request&) {
    if (sequenceControllable()) {
        sequence->ToggleSequencePause();
    }
    return "";
}

std::string singleStepSequence(const Request& r) {
    if (sequenceControllable() && sequence->SequenceIsPaused()) {
        if (r.word == "SingleStepSequence") {
            sequence->SingleStepSequence();
        } else {
            sequence->SingleStepSequenceBack();
        }
    }
    return "";
}

std::string nextPlaylistItem(const Request& r) {
    return skipItem(r.mode, true);
}

std::string prevPlaylistItem(const Request& r) {
    return skipItem(r.mode, false);
}

// Pins are kernel GPIO numbers here. A name ("TF-6", as /gpio lists them)
// or other text would read as GPIO 0 and act on that pin: refused, the
// reply quoting what was written in the pin's field.
bool gpioNumber(const Request& r, const char* action) {
    if (ReadLenientInt(r.f[1]).isNumber()) {
        return true;
    }
    LogWarn(VB_GPIO, "%s GPIO refused: '%s' is not a kernel GPIO number\n", action, LogExcerpt(r.f[1]).c_str());
    return false;
}

std::string setupExtGPIO(const Request& r) {
    if (!gpioNumber(r, "Configuring")) {
        return format("%d,%d,Configuring GPIO,%s,%s,,,,,,,,,\n", r.mode, 0, reasonField(r.f[1]).c_str(),
                      r.f[2].c_str());
    }
    int pin = LenientInt(r.f[1]);
    int ok = SetupExtGPIO(pin, r.f[2]) == 0 ? 1 : 0;
    return format("%d,%d,Configuring GPIO,%d,%s,,,,,,,,,\n", r.mode, ok, pin, r.f[2].c_str());
}

std::string extGPIO(const Request& r) {
    int value = LenientInt(r.f[3]);
    if (!gpioNumber(r, "Setting")) {
        return format("%d,%d,Setting GPIO,%s,%s,%d,,,,,,,,\n", r.mode, 0, reasonField(r.f[1]).c_str(), r.f[2].c_str(),
                      value);
    }
    int pin = LenientInt(r.f[1]);
    int result = ExtGPIO(pin, r.f[2], value);
    if (result < 0) {
        return format("%d,%d,Setting GPIO,%d,%s,%d,,,,,,,,\n", r.mode, 0, pin, r.f[2].c_str(), value);
    }
    return format("%d,%d,Setting GPIO,%d,%s,%d,%d,,,,,,,\n", r.mode, 1, pin, r.f[2].c_str(), value, result);
}

struct CommandWord {
    const char* word;
    // Arguments the handler reads unchecked; a shorter request is answered
    // with the missing-argument reply and does not reach it.
    size_t minArgs;
    // The failure text of that reply ("M,0,<text>,,,,,,,,,,"); null gives
    // the generic "M,0,Missing Argument,<word>,,,,,,,,,".
    const char* missingText;
    std::string (*run)(const Request&);
    // The handler takes the whole request itself, unbounded by the field
    // limit.
    bool wholeText = false;
};

// Every word of the socket; matched exactly, each word once.
const CommandWord COMMANDS[] = {
    { "s", 0, nullptr, status },
    { "P", 1, "Unknown Playlist", startPlaylist },
    { "p", 1, "Unknown Playlist", startPlaylist },
    { "S", 0, nullptr, stopGracefully },
    { "StopGracefully", 0, nullptr, stopGracefully },
    { "L", 0, nullptr, stopGracefullyAfterLoop },
    { "StopGracefullyAfterLoop", 0, nullptr, stopGracefullyAfterLoop },
    { "d", 0, nullptr, stopNow },
    { "StopNow", 0, nullptr, stopNow },
    { "R", 0, nullptr, reloadSchedule },
    { "v", 1, "Invalid Volume", volume },
    { "q", 0, nullptr, quit },
    { "restart", 0, nullptr, restart },
    { "e", 2, "Invalid Effect", startEffect },
    { "t", 1, nullptr, triggerPreset },
    { "GetTestMode", 0, nullptr, getTestMode },
    { "SetTestMode", 0, nullptr, setTestMode, true },
    { "LogLevel", 2, nullptr, logLevel },
    { "SetSetting", 2, nullptr, setSetting },
    { "StopAllEffects", 0, nullptr, stopAllEffects },
    { "StopEffectByName", 1, nullptr, stopEffectByName },
    { "StopEffect", 1, nullptr, stopEffect },
    { "GetRunningEffects", 0, nullptr, getRunningEffects },
    { "GetZUVDUptime", 0, nullptr, uptime },
    { "StartSequence", 2, nullptr, startSequence },
    { "StopSequence", 0, nullptr, stopSequence },
    { "ToggleSequencePause", 0, nullptr, toggleSequencePause },
    { "SingleStepSequence", 0, nullptr, singleStepSequence },
    { "SingleStepSequenceBack", 0, nullptr, singleStepSequence },
    { "NextPlaylistItem", 0, nullptr, nextPlaylistItem },
    { "PrevPlaylistItem", 0, nullptr, prevPlaylistItem },
    { "SetupExtGPIO", 2, nullptr, setupExtGPIO },
    { "ExtGPIO", 3, nullptr, extGPIO },
};

const CommandWord* findCommand(const std::string& word) {
    for (const CommandWord& c : COMMANDS) {
        if (word == c.word) {
            return &c;
        }
    }
    return nullptr;
}

// Runs the request; the reply text (possibly empty).
std::string runCommand(const std::string& request) {
    const int mode = getZUVmode();
    Fields f(request);
    const std::string& word = f[0];
    if (!f.has(0)) {
        return "Invalid command: ''\n";
    }
    if (word.size() > MAX_WORD) {
        return "Invalid command: '" + word.substr(0, MAX_WORD) + "'\n";
    }
    const CommandWord* command = findCommand(word);
    const Request r{ mode, word, f, request };
    if (command && command->wholeText) {
        return command->run(r);
    }
    // Checked before the word is known: an unknown word with an overlong
    // argument is answered as too long.
    if (f.anyTooLong()) {
        return std::to_string(mode) + ",0,Argument Too Long," + word + ",,,,,,,,,\n";
    }
    if (!command) {
        return "Invalid command: '" + word + "'\n";
    }
    if (!f.has(command->minArgs)) {
        LogDebug(VB_COMMAND, "Invalid command: " + LogExcerpt(request) + "\n");
        if (command->missingText) {
            return format("%d,%d,%s,,,,,,,,,,\n", mode, 0, command->missingText);
        }
        return std::to_string(mode) + ",0,Missing Argument," + word + ",,,,,,,,,\n";
    }
    return command->run(r);
}

// The replies on their way to the clients; while the socket is open.
std::unique_ptr<CommandReplies> replies;
// How long a stop waits, at most, for the clients to take their replies.
constexpr int64_t STOP_REPLY_WAIT_MS = 2000;
// The socket file of the daemon's own socket, which it never answers.
SocketFile daemonSocketFile;
// Room in the daemon's socket for the replies its clients leave unread.
constexpr int DAEMON_SOCKET_SEND_BUFFER = 32 << 20;
// Sockets of the daemon's own that answer clients, at most; fewer when the
// open-file limit leaves less room beside what the show needs.
constexpr std::size_t MAX_REPLY_SOCKETS = 64;
constexpr std::size_t SHOW_DESCRIPTORS = 64;

std::size_t replySocketRoom() {
    DescriptorUse use;
    if (!ReadDescriptorUse(use)) {
        return MAX_REPLY_SOCKETS / 4;
    }
    const std::size_t reserve = std::max(SHOW_DESCRIPTORS, use.limit / 4);
    const std::size_t room = use.limit > use.open + reserve ? use.limit - use.open - reserve : 0;
    return std::min(MAX_REPLY_SOCKETS, room / 4);
}

} // namespace

void Command_SendDueReplies() {
    if (replies) {
        replies->SendDue();
    }
}

void Command_SendWaitingReplies() {
    if (replies) {
        replies->SendAllAtStop(STOP_REPLY_WAIT_MS, "took no reply before the stop");
    }
}

int64_t Command_UntilReplyDueMS() {
    return replies ? replies->UntilDueMS() : INT64_MAX;
}

int Command_ReplyWakeDescriptor() {
    return replies ? replies->WakeDescriptor() : -1;
}

void Command_TakeReplyWakes() {
    if (replies) {
        replies->TakeWakes();
    }
}

int Command_Initialize() {
    LogInfo(VB_COMMAND, "Initializing Command Module\n");
    signal(SIGINT, exit_handler);
    signal(SIGTERM, exit_handler);

    socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_fd < 0) {
        const int error = errno;
        perror("server: socket");
        // The log too: a daemon's standard error goes nowhere.
        LogErr(VB_COMMAND, "Cannot create the command socket: %s\n", SystemErrorText(error).c_str());
        // At once: plug-ins are loaded and threads run by now.
        ExitNow(1);
    }
    // Every user may bind a socket here to be answered, and none may move
    // or remove another's: the sticky bit keeps the daemon's socket where
    // it is, so that nobody can put one of their own in its place.
    mkdir(ZUVD_RUN_DIR, 01777);
    chmod(ZUVD_RUN_DIR, 01777);
    // The sender's credentials come with each request: a reply goes only
    // to a socket of the user who asked.
    const int on = 1;
    setsockopt(socket_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    // A reply to a client connected to this socket is charged to it until
    // the client reads it; each may leave only its share unread
    // (DaemonSocketShares), and this is room for the shares of many.
    const int sendBuffer = DAEMON_SOCKET_SEND_BUFFER;
    if (setsockopt(socket_fd, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof(sendBuffer)) != 0) {
        setsockopt(socket_fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    }

    memset(&server_address, 0, sizeof(server_address));
    server_address.sun_family = AF_UNIX;
    strcpy(server_address.sun_path, ZUVD_COMMAND_SOCKET);
    unlink(ZUVD_COMMAND_SOCKET);
    mode_t old = umask(0011);
    if (bind(socket_fd, (sockaddr*)&server_address, sizeof(server_address)) < 0) {
        const int error = errno;
        close(socket_fd);
        socket_fd = -1;
        errno = error;
        perror("command socket bind");
        LogErr(VB_COMMAND, "Cannot bind the command socket %s: %s\n", ZUVD_COMMAND_SOCKET,
               SystemErrorText(error).c_str());
        ExitNow(1);
    }
    if (symlink(ZUVD_COMMAND_SOCKET, ZUVD_COMMAND_LINK) != 0 && errno != EEXIST) {
        LogDebug(VB_COMMAND, "Could not link /tmp/ZUVD: %s\n", strerror(errno));
    }
    umask(old);
    struct stat st;
    if (lstat(ZUVD_COMMAND_SOCKET, &st) == 0) {
        daemonSocketFile = SocketFile{ (uint64_t)st.st_dev, (uint64_t)st.st_ino };
    }
    replies = std::make_unique<CommandReplies>(socket_fd, replySocketRoom());
    zuvdStartTime = time(nullptr);
    return socket_fd;
}

void CloseCommand() {
    if (socket_fd >= 0) {
        // What a stop left waiting had its chance; a last offer, no wait.
        if (replies) {
            replies->SendAllAtStop(0, "took no reply before the socket closed");
            replies.reset();
        }
        close(socket_fd);
        unlink(ZUVD_COMMAND_SOCKET);
        socket_fd = -1;
    }
}

std::string ProcessCommand(const std::string& command) {
    LogExcess(VB_COMMAND, "CMD: " + LogExcerpt(command) + "\n");
    std::string reply;
    if (!CatchAndLog(
            VB_COMMAND, [&] { return "Command '" + command + "' failed"; }, [&] { reply = runCommand(command); })) {
        reply = format("%d,0,Command Failed,,,,,,,,,,\n", (int)getZUVmode());
    }
    return reply;
}

char* ProcessCommand(char* command, char* response) {
    const std::string reply = ProcessCommand(std::string(command ? command : ""));
    if (reply.size() >= COMMAND_REPLY_SIZE) {
        return strdup(reply.c_str());
    }
    memcpy(response, reply.c_str(), reply.size() + 1);
    return nullptr;
}

namespace {

// One datagram of the socket with its sender's address and credentials.
struct Received {
    char request[4096];
    ssize_t length = -1;
    sockaddr_un from;
    socklen_t fromLength = 0;
    bool credentialed = false;
    ucred sender{};
};

void receive(Received& r) {
    memset(r.request, 0, sizeof(r.request));
    iovec data{ r.request, sizeof(r.request) - 1 };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &r.from;
    msg.msg_namelen = sizeof(r.from);
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    r.length = recvmsg(socket_fd, &msg, MSG_CMSG_CLOEXEC);
    r.fromLength = msg.msg_namelen;
    r.credentialed = false;
    for (cmsghdr* c = r.length >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            memcpy(&r.sender, CMSG_DATA(c), sizeof(ucred));
            r.credentialed = true;
        }
    }
}

} // namespace

void CommandProc(const std::function<bool()>& stopAsked) {
    Received r;
    receive(r);
    if (r.length < 1) {
        LogWarn(VB_COMMAND, "Command socket received but no bytes\n");
        return;
    }
    int served = 0;
    while (r.length >= 1) {
        ClientAddress client(r.from, r.fromLength);
        if (client.path() == ZUVD_COMMAND_SOCKET) {
            // A reply of its own that came back: never a request.
            LogDebug(VB_COMMAND, "Command socket took a datagram from its own address; it is not a request\n");
        } else {
            // Who sent it is looked at as it comes, before the command runs:
            // the reply goes to that socket or nowhere.
            const SenderRefusal refusal =
                client.answerable() ? CheckSender(client, r.credentialed ? &r.sender : nullptr, daemonSocketFile)
                                    : SenderRefusal::None;
            // Taken by its length: a NUL inside the datagram stays in the
            // name it is part of, which then names nothing, instead of
            // ending the request there ("P,show\0.x" would start show).
            const std::string text(r.request, (size_t)r.length);
            const std::string word = text.substr(0, text.find(','));
            DeferredReply deferred;
            deferReplyTo = &deferred;
            const std::string reply = ProcessCommand(text);
            deferReplyTo = nullptr;
            if (replies && refusal != SenderRefusal::None) {
                replies->NotAnswered(word, client, refusal);
            } else if (replies) {
                replies->Reply(deferred.outcome ? std::string() : reply, std::move(deferred), word, client);
            }
        }
        // Once a stop is asked the datagrams after it are left unread, as
        // those that come later are: none starts what the stop must end.
        if (stopAsked && stopAsked()) {
            return;
        }
        if (++served >= MAX_DATAGRAMS_PER_PASS) {
            return; // the descriptor stays readable: the next pass goes on
        }
        receive(r);
    }
}

void exit_handler(int signal) {
    SignalPipe::Notify(signal);
}

void HandleExitSignal(int signal) {
    LogInfo(VB_GENERAL, "Caught signal %d\n", signal);
    if (mediaOutputStatus.status == 1) {
        CloseMediaOutput();
    }
    ShutdownZUVD(false);
}
