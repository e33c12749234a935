/*
 * Answers the HTTP requests under "/zuvd" and builds the daemon's status document. The path is cut
 * to its part below the prefix; GET then picks the endpoint in one if-chain, POST walks the
 * POST_RULES table, and PUT and DELETE each test for one path. Endpoints fill a JSON value whose
 * "respCode" member becomes the HTTP status, 200 when absent. GET and POST run their endpoint
 * inside CatchAndLog, so a failure there becomes a 500 with the error text. The data comes from
 * objects shared with the rest of the daemon; the media output is read under mediaOutputLock.
 */
#include "PlayerResource.h"

#include <atomic>
#include <ctime>
#include <sys/sysinfo.h>

#include "ChannelTester.h"
#include "ExceptionBoundary.h"
#include "LenientInt.h"
#include "MediaOutputBase.h"
#include "MqttClient.h"
#include "MultiSync.h"
#include "Player.h"
#include "Scheduler.h"
#include "Sensors.h"
#include "Sequence.h"
#include "Warnings.h"
#include "ZUVDMain.h"
#include "channeloutputthread.h"
#include "common.h"
#include "e131bridge.h"
#include "effects.h"
#include "http_request.h"
#include "http_response.h"
#include "log.h"
#include "mediaoutput.h"
#include "settings.h"
#include "version.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

// Seconds since the epoch when the process started; rewritten when the
// clock is found to have been set forward.
std::atomic<int64_t> startupTime{ (int64_t)time(nullptr) };

// The setting is read on the first call and kept in a function static, so a later change of it
// shows only after the process restarts. The language makes that first initialisation thread-safe.
const std::string& systemUUID() {
    static const std::string uuid = getSetting("SystemUUID");
    return uuid;
}

void LogRequest(const http_request& req) {
    LogDebug(VB_HTTP, "API Req: %s%s\n", LogExcerpt(req.get_path()).c_str(), LogExcerpt(req.get_querystring()).c_str());
}

void LogResponse(const http_request& req, int code, const std::string& body) {
    // The level is tested first so that the excerpts are not built for every reply while this
    // logging is off.
    if (WillLog(LOG_EXCESS, VB_HTTP)) {
        LogExcess(VB_HTTP, "API Res: %s%s %d %s\n", LogExcerpt(req.get_path()).c_str(),
                  LogExcerpt(req.get_querystring()).c_str(), code, LogExcerpt(body).c_str());
    }
}

// The path below "/zuvd/".
std::string restOfPath(const http_request& req) {
    // "/zuvd/status" gives "status"; "/zuvd/" and "/zuvd" both give an empty string. The form with
    // the slash has to be tried first: the shorter one would match as well and leave "/status",
    // which equals no endpoint.
    std::string url = req.get_path();
    if (!replaceStart(url, "/zuvd/", "")) {
        replaceStart(url, "/zuvd", "");
    }
    return url;
}

std::string endpointMissing(const std::string& url) {
    return "endpoint zuvd/" + url + " does not exist";
}

// A missing or non-integer "respCode" counts as 200, so a document that carries no such member
// goes out as a success.
int respCode(const Json::Value& result) {
    if (result.isObject() && result.isMember("respCode") && result["respCode"].isInt()) {
        return result["respCode"].asInt();
    }
    return 200;
}

// Reports the time since startupTime in several forms, after correcting for a clock that was set
// forward. The correction is stored, so later calls count on from it.
void addUptime(Json::Value& result) {
    int64_t now = time(nullptr);
    int64_t u = now - startupTime.load();
    struct sysinfo si;
    // The process cannot be older than the machine, so an uptime above the kernel's means that the
    // wall clock jumped after startupTime was taken. With 60 s since boot and a clock moved ahead
    // by a day, u is above 86400 and the count starts again at 0. If sysinfo() fails, u is used as
    // it is.
    if (sysinfo(&si) == 0 && (int64_t)si.uptime < u) {
        startupTime = now;
        u = 0;
    }
    result["uptime"] = secondsToTime((int)u);
    result["uptimeTotalSeconds"] = (Json::Int64)u;
    result["uptimeSeconds"] = (Json::Int64)(u % 60);
    // Hours and minutes cover only what the larger unit leaves over, and all three keep their
    // fraction; uptimeStr cuts it off. For u = 93784, days is about 1.09, hours 7384 / 3600 = 2.05
    // and minutes 184 / 60 = 3.07, so the text reads "1 days, 2 hours, 3 minutes, 4 seconds".
    double days = u / 86400.0;
    double minutes = (u % 3600) / 60.0;
    double hours = (u % 86400) / 3600.0;
    result["uptimeDays"] = days;
    result["uptimeMinutes"] = minutes;
    result["uptimeHours"] = hours;
    result["uptimeStr"] = std::to_string((int64_t)days) + " days, " + std::to_string((int64_t)hours) + " hours, " +
                          std::to_string((int64_t)minutes) + " minutes, " + std::to_string(u % 60) + " seconds";
}

// What a remote follows: the master's sequence, or the media it plays.
void addRemoteStatus(Json::Value& result) {
    std::string seqName;
    int elapsed = 0;
    int remaining = 0;
    if (sequence && sequence->IsSequenceRunning()) {
        seqName = sequence->GetSequenceName();
        // Milliseconds are cut to whole seconds: 61500 gives 61.
        elapsed = sequence->seqMSElapsed / 1000;
        remaining = sequence->seqMSRemaining / 1000;
    }
    std::string mediaName;
    {
        // The pointer, the file name and the times are read under one hold of the lock. This comes
        // after the sequence, so when both run the media's times replace the sequence's.
        std::lock_guard<std::mutex> lk(mediaOutputLock);
        if (mediaOutput) {
            mediaName = mediaOutput->m_mediaFile;
            elapsed = mediaOutputStatus.secondsElapsed;
            remaining = mediaOutputStatus.secondsRemaining;
        }
    }
    // Replaces the player's own status, which GetCurrentZUVDStatus() wrote earlier, as soon as
    // either name is known. With neither, that earlier status stays and the names below are empty
    // strings.
    if (!seqName.empty() || !mediaName.empty()) {
        result["status"] = 1;
        result["status_name"] = "playing";
    }
    result["playlist"] = seqName;
    result["sequence_filename"] = seqName;
    result["current_sequence"] = seqName;
    result["media_filename"] = mediaName;
    result["current_song"] = mediaName;
    // These three go out as strings, not numbers; dropping to_string() would change the type
    // clients receive.
    result["seconds_played"] = std::to_string(elapsed);
    result["seconds_elapsed"] = std::to_string(elapsed);
    result["seconds_remaining"] = std::to_string(remaining);
    result["time_elapsed"] = secondsToTime(elapsed);
    result["time_remaining"] = secondsToTime(remaining);
}

// Asks the player anew on each call. The playlist endpoints use it to answer with an empty list, 0
// or no configuration while nothing plays.
bool playerPlaying() {
    return PlayerStatusIsPlaying(Player::INSTANCE.GetStatus());
}

} // namespace

// The members common to all modes come first. A bridge stops after them, a remote adds the MQTT
// state and what it follows, and the other modes add the MQTT state, the next playlist, the
// player's details and the scheduler's.
void GetCurrentZUVDStatus(Json::Value& result) {
    int mode = getZUVmode();

    result["zuvd"] = "running";
    result["uuid"] = systemUUID();
    result["mode"] = mode;
    result["mode_name"] = getZUVmodeStr(mode);
    // Read once, so that the number and the name below describe the same moment.
    int status = Player::INSTANCE.GetStatus();
    result["status"] = status;
    result["bridging"] = HasBridgeData();
    // A remote reports false here even with the setting on.
    result["multisync"] = getSettingInt("MultiSyncEnabled") != 0 && mode != REMOTE_MODE;
    static const char* const statusNames[] = {
        "idle", "playing", "stopping gracefully", "stopping gracefully after loop", "stopping now", "paused"
    };
    // A channel test changes the name alone; "status" keeps the player's number. On a remote,
    // addRemoteStatus() may still overwrite both.
    if (ChannelTester::INSTANCE.Testing()) {
        result["status_name"] = "testing";
    } else {
        // The bounds match the six entries of statusNames and keep any other value from indexing
        // outside the array. Extend the array and the upper bound together.
        result["status_name"] = status >= 0 && status <= 5 ? statusNames[status] : "unknown";
    }
    result["volume"] = getVolume();
    result["time"] = GetTimeStr("%a %b %d %H:%M:%S %Z %Y");
    std::string timeFormat = getSetting("TimeFormat");
    std::string fullFormat = timeFormat;
    // Seconds are added right after the minutes, wherever those stand: "%H:%M" becomes "%H:%M:%S"
    // and "%I:%M %p" becomes "%I:%M:%S %p".
    replaceAll(fullFormat, "%M", "%M:%S");
    result["timeStrFull"] = GetTimeStr(fullFormat);
    result["timeStr"] = GetTimeStr(timeFormat);
    result["dateStr"] = GetDateStr(getSetting("DateFormat"));

    addUptime(result);
    Sensors::INSTANCE.reportSensors(result);
    for (const auto& warning : WarningHolder::GetWarnings()) {
        // append() turns a missing member into an array, so this loop adds no "warnings" member
        // when there is no warning.
        result["warnings"].append(warning);
    }

    if (mode == BRIDGE_MODE) {
        return;
    }

    Json::Value mqttState(Json::objectValue);
    mqttState["configured"] = mqtt != nullptr;
    mqttState["connected"] = mqtt != nullptr && mqtt->IsConnected();
    result["MQTT"] = mqttState;

    if (mode == REMOTE_MODE) {
        addRemoteStatus(result);
        return;
    }
    Json::Value next(Json::objectValue);
    // Without a scheduler both members are empty strings, so a client finds the same keys either
    // way.
    next["playlist"] = scheduler ? scheduler->GetNextPlaylistName() : std::string();
    next["start_time"] = scheduler ? scheduler->GetNextPlaylistStartStr() : std::string();
    result["next_playlist"] = next;
    Player::INSTANCE.GetCurrentStatus(result);
    if (scheduler) {
        result["scheduler"] = scheduler->GetInfo();
    }
}

// The result has to be an object or null, since jsoncpp does not accept a string key on an array.
// An endpoint that replaces the result with its own document has to do so before this call, or
// these members are lost.
void PlayerResource::SetOKResult(Json::Value& result, const std::string& message) {
    result["Status"] = "OK";
    result["respCode"] = 200;
    result["Message"] = message;
}

void PlayerResource::SetErrorResult(Json::Value& result, int code, const std::string& message) {
    result["Status"] = "ERROR";
    // respCode() reads this back when the reply is built, so the code is also the HTTP status the
    // client gets.
    result["respCode"] = code;
    result["Message"] = message;
}

// The document's "status" is the player's number. It is a different key from the "Status" that
// SetOKResult() writes, as JSON keys are case-sensitive.
void PlayerResource::GetCurrentStatus(Json::Value& result) {
    LogDebug(VB_HTTP, "API - Getting zuvd status\n");
    GetCurrentZUVDStatus(result);
}

// The tests repeat the routes that lead to setVolume(): GET "volume" with a non-empty "set", and
// POST paths that start with "volume/", as in POST_RULES. Keep them in step with those routes; a
// new endpoint that can block needs a case here too, or it is reported as quick.
httpserver::answer_time PlayerResource::AnswerTime(const http_request& req) {
    const std::string& method = req.get_method();
    bool volumeSet = false;
    if (method == "GET") {
        volumeSet = !req.get_arg("set").empty() && restOfPath(req) == "volume";
    } else if (method == "POST") {
        volumeSet = startsWith(restOfPath(req), "volume/");
    }
    return volumeSet ? httpserver::answer_time::may_take_long : httpserver::answer_time::quick;
}

// Compares the whole path with each endpoint in turn. A branch fills the JSON result, or the plain
// reply in the one case of bare text, and the code after the chain turns that into the response.
std::shared_ptr<http_response> PlayerResource::render_GET(const http_request& req) {
    LogRequest(req);
    std::string url = restOfPath(req);
    LogDebug(VB_HTTP, "URL: %s %s\n", LogExcerpt(url).c_str(), LogExcerpt(req.get_querystring()).c_str());
    Json::Value result(Json::objectValue);
    // Stays null unless "volume" is asked for with simple=true. A reply stored here skips the JSON
    // steps at the end.
    std::shared_ptr<http_response> plain;
    if (std::string error; !CatchAndLog(
            VB_HTTP, [&] { return "API - GET " + LogExcerpt(url) + " failed"; },
            [&] {
                if (url == "effects") {
                    LogDebug(VB_HTTP, "API - Getting list of running effects\n");
                    SetOKResult(result, "");
                    result["runningEffects"] = GetRunningEffectsJson();
                } else if (url == "log") {
                    SetOKResult(result, "");
                    Json::Value log(Json::objectValue);
                    for (auto* facility : ZUVLogger::INSTANCE.instances) {
                        log[facility->name] = LogLevelToString(facility->level.load());
                    }
                    result["log"] = log;
                } else if (url == "status") {
                    GetCurrentStatus(result);
                } else if (url == "warnings") {
                    // The top level becomes an array here, so "Status" and "respCode" cannot be
                    // added to it.
                    result = Json::Value(Json::arrayValue);
                    for (const auto& warning : WarningHolder::GetWarnings()) {
                        result.append(warning);
                    }
                } else if (url == "e131stats") {
                    // The returned document replaces the result as a whole, so SetOKResult() has
                    // to follow and puts its members beside "universes".
                    result = GetE131UniverseBytesReceived();
                    if (result.isObject() && result.isMember("universes")) {
                        SetOKResult(result, "");
                    } else {
                        SetErrorResult(result, 400, "GetE131UniverseBytesReceived() did not return any universes.");
                    }
                } else if (url == "multiSyncSystems" || url == "multiSyncStats") {
                    if (url == "multiSyncSystems") {
                        result = MultiSync::INSTANCE.GetSystems(req.get_arg("localOnly") == "1", true);
                    } else {
                        // The reset goes before the read, so a request with reset=1 is answered
                        // with the statistics as they stand afterwards.
                        if (req.get_arg("reset") == "1") {
                            MultiSync::INSTANCE.ResetSyncStats();
                        }
                        result = MultiSync::INSTANCE.GetSyncStats();
                    }
                    // Both endpoints are judged by the "systems" member; a document without it is
                    // answered with a 400.
                    if (result.isObject() && result.isMember("systems")) {
                        SetOKResult(result, "");
                    } else {
                        SetErrorResult(result, 400, "MultiSync did not return any systems.");
                    }
                } else if (url == "playlists") {
                    LogDebug(VB_HTTP, "API - Getting current playlist\n");
                    Json::Value names(Json::arrayValue);
                    if (playerPlaying()) {
                        names.append(Player::INSTANCE.GetPlaylistName());
                    }
                    result["playlists"] = names;
                    SetOKResult(result, "");
                } else if (url == "playlist/filetime") {
                    // 0 stands for no playlist playing.
                    result["fileTime"] = (Json::UInt64)(playerPlaying() ? (uint64_t)Player::INSTANCE.GetFileTime() : 0);
                    SetOKResult(result, "");
                } else if (url == "playlist/config") {
                    if (playerPlaying()) {
                        Json::Value config = Player::INSTANCE.GetConfig();
                        // Only an object may replace the result, because SetOKResult() below
                        // writes string keys into it. Those go in last and win over members of the
                        // same name in the configuration.
                        if (config.isObject()) {
                            result = config;
                        }
                    }
                    SetOKResult(result, "");
                } else if (url == "schedule") {
                    result["schedule"] = scheduler ? scheduler->GetSchedule() : Json::Value(Json::objectValue);
                    SetOKResult(result, "");
                } else if (url == "volume") {
                    std::string set = req.get_arg("set");
                    // An absent or empty "set" only reads the volume. A change is made before
                    // getVolume() is called, so both forms of the answer show the value after it.
                    if (!set.empty()) {
                        setVolume(LenientInt(set));
                    }
                    if (req.get_arg("simple") == "true") {
                        std::string text = std::to_string(getVolume());
                        LogResponse(req, 200, text);
                        plain = std::make_shared<string_response>(text, 200, "text/plain");
                        // Leaves the lambda only; the method itself returns the plain reply once
                        // CatchAndLog() is done.
                        return;
                    }
                    result["volume"] = getVolume();
                    SetOKResult(result, "");
                } else if (url == "version") {
                    result["version"] = getZUVVersion();
                    result["majorVersion"] = getZUVMajorVersion();
                    result["minorVersion"] = getZUVMinorVersion();
                    result["branch"] = getZUVBranch();
                    result["zuvdAPI"] = "v1";
                    SetOKResult(result, "");
                } else if (url == "sequence") {
                    LogDebug(VB_HTTP, "API - Getting list of running sequences\n");
                } else {
                    LogErr(VB_HTTP, "API - Error unknown GET request: %s\n", LogExcerpt(url).c_str());
                    SetErrorResult(result, 404, endpointMissing(url));
                }
            },
            &error)) {
        // The endpoint may have thrown with the result half filled or turned into an array. A
        // fresh object drops the leftovers and gives SetErrorResult() something it can write into.
        result = Json::Value(Json::objectValue);
        SetErrorResult(result, 500, error);
    } else if (plain) {
        return plain;
    }

    int code = 200;
    // An object that is still empty was filled by no branch and becomes a 400; any other object
    // supplies its own status. Arrays skip both steps and keep 200, so an empty list of warnings
    // is a valid answer.
    if (result.isObject()) {
        if (result.empty()) {
            SetErrorResult(result, 400, "GET endpoint helper did not set result JSON");
        } else {
            code = respCode(result);
        }
    }
    std::string body = SaveJsonToString(result, "");
    LogResponse(req, code, body);
    return std::make_shared<string_response>(body, code, "application/json");
}

namespace {

// A POST as its rule sees it: the path after the rule's prefix (the whole
// path for an exact rule), the parsed body and the body's text.
struct PostRequest {
    // The three references point at data that render_POST() holds for the length of the call. A
    // handler that needs any of it later has to copy it.
    const std::string& rest;
    const Json::Value& body;
    const std::string& content;
};

// The body's "command" member as text; empty when it is not a string.
std::string bodyCommand(const Json::Value& body) {
    // Looking up a name in an array is an error in jsoncpp, so anything but an object is answered
    // first. The lookup below is on a const value: a missing member gives null and is not added.
    if (!body.isObject()) {
        return "";
    }
    const Json::Value& v = body["command"];
    return v.isString() ? v.asString() : "";
}

void postEffect(const PostRequest& p, Json::Value& result) {
    LogDebug(VB_HTTP, "API - PostEffect(%s) cmd: %s\n", LogExcerpt(p.rest).c_str(),
             LogExcerpt(bodyCommand(p.body)).c_str());
    PlayerResource::SetOKResult(result, "PostEffect result would go here");
}

void postVortanHardware(const PostRequest&, Json::Value& result) {
    LogDebug(VB_HTTP, "API - Reloading hardware config\n");
    PlayerResource::SetOKResult(result, "PostVortanHardware result would go here");
}

void postGpioExt(const PostRequest&, Json::Value&) {
    LogDebug(VB_HTTP, "API - Doing something with gpio\n");
}

// Walks the levels from LOG_ERR to LOG_EXCESS and compares names, so a level added between the two
// is accepted without a change here. The match is exact, case included.
bool isLevelWord(const std::string& word) {
    for (int level = LOG_ERR; level <= LOG_EXCESS; level++) {
        if (word == LogLevelToString(level)) {
            return true;
        }
    }
    return false;
}

// Takes a copy because the prefix is cut off it: "LogLevel_HTTP" and "HTTP" name the same
// facility.
bool isFacilityName(std::string name) {
    replaceStart(name, "LogLevel_", "");
    ZUVLogger::INSTANCE.Init();
    for (const ZUVLoggerInstance* facility : ZUVLogger::INSTANCE.instances) {
        if (name == facility->name) {
            return true;
        }
    }
    return false;
}

// What in a level text ("debug", or "debug:Playlist,HTTP;warn:Sync")
// is no level or no facility; empty when all of it is. The valid clauses of
// a list still apply: the answer names the first that did not.
std::string logLevelTextProblem(const std::string& text) {
    // These words serve the message only. isLevelWord() decides what is accepted, so a new level
    // has to be added here by hand.
    const std::string levels = " (error, warn, info, debug or excess)";
    // Without a colon the whole text has to be one level word. An empty text also lands here and
    // is reported as an unknown level.
    if (text.find(':') == std::string::npos) {
        return isLevelWord(text) ? std::string() : "unknown log level '" + text + "'" + levels;
    }
    // "debug:HTTP;warn:Sync" gives the clauses "debug:HTTP" and "warn:Sync". In the first the
    // colon is at 5, the level is "debug" and the names are the single entry "HTTP".
    for (const std::string& clause : split(text, ';')) {
        if (clause.empty()) {
            continue;
        }
        const size_t colon = clause.find(':');
        if (colon == std::string::npos) {
            // Once the text has a colon anywhere, each clause needs its own: "debug;warn:Sync" is
            // reported at "debug".
            return "'" + clause + "' is not of the form level:facility,facility";
        }
        const std::string level = clause.substr(0, colon);
        if (!isLevelWord(level)) {
            return "unknown log level '" + level + "'" + levels;
        }
        const std::vector<std::string> names = split(clause.substr(colon + 1), ',');
        if (names.empty()) {
            return "no log facility after '" + clause + "'";
        }
        for (const std::string& name : names) {
            if (!isFacilityName(name)) {
                return "unknown log facility '" + name + "'";
            }
        }
    }
    return "";
}

// The check only words the answer; SetLogLevelComplex() is called whatever it found. For
// "debug:HTTP;loud:Sync" the reply is a 400, and if the call reports a change its message begins
// "Log levels updated but for: unknown log level 'loud'".
void postLogLevel(const PostRequest& p, Json::Value& result) {
    const std::string problem = logLevelTextProblem(p.rest);
    const bool changed = SetLogLevelComplex(p.rest);
    if (problem.empty()) {
        PlayerResource::SetOKResult(result, "Log Level Updated");
        return;
    }
    const std::string what = changed ? "Log levels updated but for: " : "Log levels not changed: ";
    LogWarn(VB_HTTP, "API - Log levels '%s': %s%s\n", LogExcerpt(p.rest).c_str(), what.c_str(),
            LogExcerpt(problem).c_str());
    PlayerResource::SetErrorResult(result, 400, what + problem);
}

void postOutputs(const PostRequest& p, Json::Value& result) {
    // Any text but "enable" and "disable", or a command that is not a string, leaves the result
    // empty, and finishReply() makes that a 400.
    const std::string command = bodyCommand(p.body);
    if (command == "enable") {
        EnableChannelOutput();
        PlayerResource::SetOKResult(result, "channel output enabled");
    } else if (command == "disable") {
        DisableChannelOutput();
        PlayerResource::SetOKResult(result, "channel output disabled");
    }
}

void postOutputsRemap(const PostRequest& p, Json::Value& result) {
    if (bodyCommand(p.body) == "reload") {
        PlayerResource::SetOKResult(result, "channel remaps reloaded");
    }
}

// Accepted and logged; nothing is changed.
void postPlaylists(const PostRequest& p, Json::Value&) {
    const std::string& rest = p.rest;
    const std::string& text = p.content;
    // A copy, since a matching replaceEnd() cuts the suffix off it and leaves the bare name for
    // the log. The searches further down use the untouched path.
    std::string name = rest;
    size_t pos;
    if (rest == "stop") {
        LogDebug(VB_HTTP, "API - Stopping all running playlists w/ content '%s'\n", LogExcerpt(text).c_str());
    } else if (replaceEnd(name, "/start", "")) {
        LogDebug(VB_HTTP, "API - Starting playlist '%s' w/ content '%s'\n", LogExcerpt(name).c_str(),
                 LogExcerpt(text).c_str());
    } else if (replaceEnd(name, "/nextItem", "")) {
        LogDebug(VB_HTTP, "API - Skipping to next entry in playlist '%s'\n", LogExcerpt(name).c_str());
    } else if (replaceEnd(name, "/restartItem", "")) {
        LogDebug(VB_HTTP, "API - Restarting current item in playlist '%s'\n", LogExcerpt(name).c_str());
    } else if (replaceEnd(name, "/prevItem", "")) {
        LogDebug(VB_HTTP, "API - Skipping to prev entry in playlist '%s'\n", LogExcerpt(name).c_str());
    } else if ((pos = rest.find("/section/")) != std::string::npos) {
        // 9 is the length of "/section/". In "Show/section/Lead" pos is 4, so the section starts
        // at 13 and the playlist is the first 4 characters.
        LogDebug(VB_HTTP, "API - Jumping to section '%s' in playlist '%s'\n", LogExcerpt(rest.substr(pos + 9)).c_str(),
                 LogExcerpt(rest.substr(0, pos)).c_str());
    } else if ((pos = rest.find("/item/")) != std::string::npos) {
        LogDebug(VB_HTTP, "API - Jumping to item %d in playlist '%s'\n", LenientInt(rest.substr(pos + 6)),
                 LogExcerpt(rest.substr(0, pos)).c_str());
    } else if (replaceEnd(name, "/stop", "")) {
        LogDebug(VB_HTTP, "API - Stopping playlist '%s' w/ content '%s'\n", LogExcerpt(name).c_str(),
                 LogExcerpt(text).c_str());
    }
}

void postSchedule(const PostRequest& p, Json::Value& result) {
    if (bodyCommand(p.body) == "reload") {
        // The scheduler can be null, as in the status document; the reply is the same then.
        if (scheduler) {
            scheduler->ReloadScheduleFile();
        }
        PlayerResource::SetOKResult(result, "Schedule reload triggered");
    }
}

void postVolume(const PostRequest& p, Json::Value& result) {
    // The answer carries the number parsed from the path, so "volume/50" sets 50 and returns 50.
    int volume = LenientInt(p.rest);
    setVolume(volume);
    result["volume"] = volume;
    PlayerResource::SetOKResult(result, "Volume set");
}

// Accepted and logged; nothing is changed.
void postSequences(const PostRequest& p, Json::Value&) {
    const std::string& rest = p.rest;
    std::string name = rest;
    size_t pos;
    if (replaceEnd(name, "/start", "")) {
        LogDebug(VB_HTTP, "API - Starting sequence '%s'\n", LogExcerpt(name).c_str());
    } else if (replaceEnd(name, "/stop", "")) {
        LogDebug(VB_HTTP, "API - Stopping sequence '%s'\n", LogExcerpt(name).c_str());
    } else if (replaceEnd(name, "/pause", "")) {
        LogDebug(VB_HTTP, "API - (un)Pausing sequence '%s'\n", LogExcerpt(name).c_str());
    } else if (replaceEnd(name, "/pause/0", "")) {
        LogDebug(VB_HTTP, "API - UnPausing sequence '%s'\n", LogExcerpt(name).c_str());
    } else if (replaceEnd(name, "/pause/1", "")) {
        LogDebug(VB_HTTP, "API - Pausing sequence '%s'\n", LogExcerpt(name).c_str());
    } else if (replaceEnd(name, "/step", "")) {
        LogDebug(VB_HTTP, "API - Stepping sequence '%s' by 1 frame\n", LogExcerpt(name).c_str());
    } else if (replaceEnd(name, "/back", "")) {
        LogDebug(VB_HTTP, "API - Stepping sequence '%s' BACK by 1 frame\n", LogExcerpt(name).c_str());
    } else if ((pos = rest.find("/step/")) != std::string::npos) {
        // "/step/" and "/back/" are both 6 long: in "Show/step/5" pos is 4 and the count starts at
        // 10.
        LogDebug(VB_HTTP, "API - Stepping sequence '%s' by %d frame(s)\n", LogExcerpt(rest.substr(0, pos)).c_str(),
                 LenientInt(rest.substr(pos + 6)));
    } else if ((pos = rest.find("/back/")) != std::string::npos) {
        LogDebug(VB_HTTP, "API - Stepping sequence '%s' BACK by %d frame(s)\n", LogExcerpt(rest.substr(0, pos)).c_str(),
                 LenientInt(rest.substr(pos + 6)));
    }
}

void postSettingsReload(const PostRequest&, Json::Value&) {
    LogDebug(VB_HTTP, "API - Reloading all settings\n");
}

void postSettingReload(const PostRequest& p, Json::Value&) {
    LogDebug(VB_HTTP, "API - Reloading setting: %s\n", LogExcerpt(p.rest).c_str());
}

void postRestart(const PostRequest&, Json::Value&) {
    LogDebug(VB_HTTP, "API - Restarting zuvd daemon\n");
}

void postShutdown(const PostRequest&, Json::Value& result) {
    // The result is filled in first, but the reply is built from it only after ShutdownZUVD() has
    // returned.
    PlayerResource::SetOKResult(result, "Shutting down zuvd");
    ShutdownZUVD(false);
}

// One POST endpoint: how its path is matched, what its body must hold and which function answers.
// A new endpoint is a new row in POST_RULES, plus a case in AnswerTime() if it may block.
struct PostRule {
    // A prefix rule matches paths starting with the path and passes the
    // remainder on; an exact rule matches the path alone.
    bool prefix;
    // A slash at the end of a prefix matters. "settings/reload/Volume" does not equal the exact
    // "settings/reload" and goes on to the prefix rule "settings/reload/", whose handler gets
    // "Volume".
    const char* path;
    // A body member the rule needs; without it the answer is the error 400
    // "'<member>' field not specified" and the handler does not run.
    const char* requiredMember;
    // Receives an empty object as the result. A handler has to set "Status" in it, through
    // SetOKResult() or SetErrorResult(), for its reply to be anything but a 400.
    void (*run)(const PostRequest&, Json::Value& result);
};

// Tried in this order; the first match answers.
const PostRule POST_RULES[] = {
    { true, "effects/", "command", postEffect },
    { true, "vortan/hardware", nullptr, postVortanHardware },
    { true, "gpio/ext", "config", postGpioExt },
    { true, "log/level/", nullptr, postLogLevel },
    { false, "outputs", "command", postOutputs },
    { false, "outputs/remap", "command", postOutputsRemap },
    { true, "playlists/", nullptr, postPlaylists },
    { false, "schedule", "command", postSchedule },
    { true, "volume/", nullptr, postVolume },
    { true, "sequences/", nullptr, postSequences },
    { false, "settings/reload", nullptr, postSettingsReload },
    { true, "settings/reload/", nullptr, postSettingReload },
    { false, "restart", nullptr, postRestart },
    { false, "shutdown", nullptr, postShutdown },
};

// The end of a POST, PUT or DELETE: a result no endpoint filled in is a 400
// naming the method; the status code is the one the result carries.
std::shared_ptr<http_response> finishReply(const http_request& req, Json::Value& result, const char* method,
                                           const char* contentType) {
    // isMember() needs an object or null, so a handler must not turn the result into an array.
    if (!result.isMember("Status")) {
        PlayerResource::SetErrorResult(result, 400, std::string(method) + " endpoint helper did not set result JSON");
    }
    const int code = respCode(result);
    const std::string text = SaveJsonToString(result, "");
    LogResponse(req, code, text);
    // The text is JSON whatever the content type says: POST passes application/json, PUT and
    // DELETE pass text/plain.
    return std::make_shared<string_response>(text, code, contentType);
}

} // namespace

// Parses the body, then finds the rule, then checks the rule's member. A malformed body is
// therefore answered with a 400 in plain text even when the path is unknown.
std::shared_ptr<http_response> PlayerResource::render_POST(const http_request& req) {
    LogRequest(req);
    std::string url = restOfPath(req);
    LogDebug(VB_HTTP, "POST URL: %s %s\n", LogExcerpt(url).c_str(), LogExcerpt(req.get_querystring()).c_str());

    Json::Value body(Json::objectValue);
    const std::string& content = req.get_content();
    // An empty body is not parsed and counts as {}. Rules without a required member can then run,
    // while the others report the missing field.
    if (!content.empty() && !LoadJsonFromString(content, body)) {
        LogErr(VB_CHANNELOUT, "Error parsing POST content\n");
        return std::make_shared<string_response>("Error parsing POST content", 400, "text/plain");
    }
    Json::Value result(Json::objectValue);
    if (std::string error; !CatchAndLog(
            VB_HTTP, [&] { return "API - POST " + LogExcerpt(url) + " failed"; },
            [&] {
                const PostRule* rule = nullptr;
                std::string rest = url;
                for (const PostRule& r : POST_RULES) {
                    // A matching prefix rule cuts its path off rest, so "log/level/debug" leaves
                    // "debug"; for an exact rule rest stays the whole path. The loop stops at the
                    // first match, before another rule could cut rest again.
                    if (r.prefix ? replaceStart(rest, r.path, "") : url == r.path) {
                        rule = &r;
                        break;
                    }
                }
                if (!rule) {
                    LogErr(VB_HTTP, "API - Error unknown POST request: %s\n", LogExcerpt(url).c_str());
                    SetErrorResult(result, 404, endpointMissing(url));
                } else if (rule->requiredMember && !(body.isObject() && body.isMember(rule->requiredMember))) {
                    // Only the member's presence is tested, its type is left to the handler:
                    // {"command": 5} passes, and bodyCommand() then gives an empty string.
                    SetErrorResult(result, 400, std::string("'") + rule->requiredMember + "' field not specified");
                } else {
                    rule->run(PostRequest{ rest, body, content }, result);
                }
            },
            &error)) {
        // Members the handler had set before it failed stay beside the error.
        SetErrorResult(result, 500, error);
    }
    return finishReply(req, result, "POST", "application/json");
}

std::shared_ptr<http_response> PlayerResource::render_PUT(const http_request& req) {
    LogRequest(req);
    std::string url = restOfPath(req);
    LogDebug(VB_HTTP, "PUT URL: %s %s\n", LogExcerpt(url).c_str(), LogExcerpt(req.get_querystring()).c_str());
    Json::Value result(Json::objectValue);
    std::string rest = url;
    if (replaceStart(rest, "playlists/", "")) {
        // The playlist's name is what remains between the two parts: "playlists/Show/settings"
        // leaves "Show".
        if (replaceEnd(rest, "/settings", "")) {
            LogDebug(VB_HTTP, "API - Updating runtime settings for playlist '%s'\n", LogExcerpt(rest).c_str());
        }
    } else {
        LogErr(VB_HTTP, "API - Error unknown PUT request: %s\n", LogExcerpt(url).c_str());
        SetErrorResult(result, 404, endpointMissing(url));
    }
    return finishReply(req, result, "PUT", "text/plain");
}

std::shared_ptr<http_response> PlayerResource::render_DELETE(const http_request& req) {
    LogRequest(req);
    std::string url = restOfPath(req);
    LogDebug(VB_HTTP, "DELETE URL: %s %s\n", LogExcerpt(url).c_str(), LogExcerpt(req.get_querystring()).c_str());
    Json::Value result(Json::objectValue);
    // The one DELETE endpoint; GET on the same path returns the statistics.
    if (url == "e131stats") {
        LogDebug(VB_HTTP, "Resetting E131 Statistics");
        ResetBytesReceived();
        SetOKResult(result, "Stats Cleared");
    } else {
        LogErr(VB_HTTP, "API - Error unknown DELETE request: %s\n", LogExcerpt(url).c_str());
        SetErrorResult(result, 404, endpointMissing(url));
    }
    return finishReply(req, result, "DELETE", "text/plain");
}
