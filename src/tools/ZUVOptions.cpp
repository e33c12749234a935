#include "ZUVOptions.h"

#include <algorithm>
#include <cstdio>

#include <json/writer.h>

namespace {

using Args = std::vector<std::string>;

// The argument at the index, or an empty field when it is absent: a missing
// item must never reach the request as text of its own.
const std::string& arg(const Args& a, size_t index) {
    static const std::string none;
    return index < a.size() ? a[index] : none;
}

ZUVAction send(std::string request) {
    ZUVAction action;
    action.kind = ZUVAction::Kind::Send;
    if (request.size() > ZUV_MAX_REQUEST) {
        request.resize(ZUV_MAX_REQUEST);
    }
    action.request = std::move(request);
    return action;
}

ZUVAction only(ZUVAction::Kind kind) {
    ZUVAction action;
    action.kind = kind;
    return action;
}

ZUVAction playlistAction(const Args& a) {
    // In the order of the usage text.
    static const std::pair<const char*, const char*> ACTIONS[] = {
        { "next", "NextPlaylistItem" },           { "prev", "PrevPlaylistItem" },     { "stop", "StopNow" },
        { "graceful", "StopGracefully" },         { "pause", "ToggleSequencePause" }, { "step", "SingleStepSequence" },
        { "stepback", "SingleStepSequenceBack" },
    };
    std::string known;
    for (const auto& [name, request] : ACTIONS) {
        if (a[1] == name) {
            return send(request);
        }
        known += std::string(known.empty() ? "" : ", ") + name;
    }
    // The daemon has no word for it: an empty request would only wait for
    // a reply that never comes.
    ZUVAction action = only(ZUVAction::Kind::Refused);
    action.refusal = "unknown playlist action '" + a[1] + "'; the actions are " + known;
    return action;
}

ZUVAction startEffect(const Args& a) {
    if (a[1].find(',') != std::string::npos) {
        return send("e," + a[1] + ",");
    }
    return send("e," + a[1] + ",1,0,");
}

ZUVAction logMask(const Args& a) {
    std::string mask = a[1].substr(0, 127);
    std::replace(mask.begin(), mask.end(), ',', ';');
    return send("LogMask," + mask + ",");
}

ZUVAction setupGPIO(const Args& a) {
    if (a.size() == 2) {
        return send("SetupExtGPIO," + a[1] + ",");
    }
    if (a.size() == 3) {
        return send("SetupExtGPIO," + a[1] + "," + a[2] + ",");
    }
    return only(ZUVAction::Kind::Misused);
}

ZUVAction setGPIO(const Args& a) {
    if (a.size() == 2) {
        return send("ExtGPIO," + a[1]);
    }
    if (a.size() == 4) {
        return send("ExtGPIO," + a[1] + "," + a[2] + "," + a[3]);
    }
    return only(ZUVAction::Kind::Misused);
}

ZUVAction postCommand(const Args& a) {
    if (a.size() < 2) {
        return only(ZUVAction::Kind::Misused);
    }
    ZUVAction action = only(ZUVAction::Kind::PostCommand);
    action.command = a[1];
    action.args.assign(a.begin() + 2, a.end());
    return action;
}

ZUVAction listDisplays(bool details) {
    ZUVAction action = only(ZUVAction::Kind::ListDisplays);
    action.details = details;
    return action;
}

struct Option {
    const char* name;
    // Characters of the first argument compared with the name; 0: the whole word.
    size_t match;
    // Skipped when the option is the only argument.
    bool needsArgument;
    ZUVAction (*act)(const Args&);
};

// Tried in this order; the first that matches acts.
const Option OPTIONS[] = {
    { "-s", 2, false, [](const Args&) { return send("s"); } },
    { "-v", 2, false, [](const Args& a) { return send("v," + arg(a, 1) + ","); } },
    { "-V", 2, false, [](const Args&) { return only(ZUVAction::Kind::Version); } },
    { "-p", 2, true, [](const Args& a) { return send("p," + a[1] + "," + arg(a, 2) + ","); } },
    { "-P", 2, true, [](const Args& a) { return send("P," + a[1] + "," + arg(a, 2) + ","); } },
    { "-S", 2, false, [](const Args&) { return send("StopGracefully"); } },
    { "-L", 2, false, [](const Args&) { return send("StopGracefullyAfterLoop"); } },
    { "-d", 2, false, [](const Args&) { return send("StopNow"); } },
    { "-q", 2, false, [](const Args&) { return send("q"); } },
    { "-r", 2, false, [](const Args&) { return send("restart"); } },
    { "-R", 2, false, [](const Args&) { return send("R"); } },
    { "-c", 2, true, playlistAction },
    { "-e", 2, true, startEffect },
    { "-E", 2, true,
      [](const Args& a) { return send(a[1] == "ALL" ? "StopAllEffects," : "StopEffectByName," + a[1] + ","); } },
    { "-t", 2, true, [](const Args& a) { return send("t," + a[1] + ","); } },
    { "-h", 2, false, [](const Args&) { return only(ZUVAction::Kind::Usage); } },
    { "--log-level", 0, true, [](const Args& a) { return send("LogLevel," + a[1] + ","); } },
    { "--log-mask", 0, true, logMask },
    { "-G", 2, false, setupGPIO },
    { "-g", 2, false, setGPIO },
    { "-C", 2, false, postCommand },
    { "-FBdebug", 8, false, [](const Args&) { return listDisplays(true); } },
    { "-FB", 3, false, [](const Args&) { return listDisplays(false); } },
};

bool matches(const Option& option, const std::string& first) {
    if (option.match == 0) {
        return first == option.name;
    }
    return first.size() >= option.match && first.compare(0, option.match, option.name) == 0;
}

struct UsageLine {
    const char* option;
    std::vector<const char*> description;
};

const UsageLine USAGE[] = {
    { "-V", { "Print version information" } },
    { "-s", { "Get zuvd status" } },
    { "-v VOLUME", { "Set volume to 'VOLUME'" } },
    { "-p PLAYLISTNAME [STARTITEM]", { "Play Playlist PLAYLISTNAME in repeat mode" } },
    { "-P PLAYLISTNAME [STARTITEM]",
      { "Play Playlist PLAYLISTNAME once, optionally", "starting on item STARTITEM in the playlist" } },
    { "-c PLAYLIST_ACTION",
      { "Perform a playlist action.  Actions include:", "next     - skip to next item in the playlist",
        "prev     - jump back to previous item", "stop     - stop the playlist immediately",
        "graceful - stop the playlist gracefully", "pause    - pause a sequence (not media)",
        "step     - single-step a paused sequence", "stepback - step a paused sequence backwards" } },
    { "-S", { "Stop Playlist gracefully" } },
    { "-L", { "Stop Playlist gracefully after current loop" } },
    { "-d", { "Stop Playlist immediately" } },
    { "-q", { "Shutdown zuvd daemon" } },
    { "-r", { "Restart zuvd daemon" } },
    { "-R", { "Reload schedule config file" } },
    { "-e EFFECTNAME[,CH[,LOOP]]",
      { "Start Effect EFFECTNAME with optional", "start channel set to CH and optional",
        "looping if LOOP is set to 1" } },
    { "-E EFFECTNAME", { "Stop Effect EFFECTNAME" } },
    { "-t CommandPresetSlot", { "Trigger ZUV Command Preset via Slot # or Preset Name" } },
    { "-G GPIO MODE",
      { "Configure the given GPIO to MODE. MODEs include:",
        "Input    - Set to Input. For PiFace inputs this only enables the pull-up",
        "Output   - Set to Output. (This is not needed for PiFace outputs)", "SoftPWM  - Set to Software PWM." } },
    { "-g GPIO MODE VALUE",
      { "Set the given GPIO to VALUE applicable to the given MODEs defined above",
        "VALUE is ignored for Input mode" } },
    { "-C ZUVCOMMAND ARG1 ARG2 ...", { "Trigger the ZUV Command" } },
    { "-FB", { "Query usable framebuffer devices" } },
};

} // namespace

ZUVAction ParseZUVArguments(const std::vector<std::string>& args) {
    if (args.empty()) {
        return {};
    }
    for (const Option& option : OPTIONS) {
        if (!matches(option, args[0]) || (option.needsArgument && args.size() < 2)) {
            continue;
        }
        return option.act(args);
    }
    return only(ZUVAction::Kind::Misused);
}

std::string ZUVUsage(const std::string& program) {
    std::string text = "Usage: " + program +
                       " [OPTION...]\n\nzuv is the Vortan Player CLI helper utility.  It can be used to query\n"
                       "certain information and send commands to a running zuvd daemon.\n\nOptions:\n";
    char line[256];
    for (const UsageLine& u : USAGE) {
        snprintf(line, sizeof(line), "  %-29s- ", u.option);
        text += line;
        for (size_t i = 0; i < u.description.size(); ++i) {
            text += (i ? std::string(33, ' ') : "") + u.description[i] + "\n";
        }
    }
    return text;
}

std::string CommandPostBody(const std::string& command, const std::vector<std::string>& args) {
    std::string body = "{\"command\":" + Json::valueToQuotedString(command.c_str()) + ",\"args\":[";
    for (size_t i = 0; i < args.size(); ++i) {
        body += (i ? "," : "") + Json::valueToQuotedString(args[i].c_str());
    }
    return body + "]}";
}

bool ReplyReportsFailure(const std::string& request, const std::string& reply) {
    if (reply.rfind("Invalid command:", 0) == 0) {
        return true;
    }
    const std::string word = request.substr(0, request.find(','));
    if (word == "s") {
        return false;
    }
    const size_t first = reply.find(',');
    if (first == std::string::npos) {
        return false;
    }
    const size_t second = reply.find(',', first + 1);
    const std::string flag =
        reply.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (flag != "0") {
        return false;
    }
    const std::string text = second == std::string::npos ? std::string() : reply.substr(second + 1);
    return text.rfind("Not playing,", 0) != 0;
}
