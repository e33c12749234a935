/*
 * Turns the words of one command line into a single ZUVAction and holds the text helpers around
 * it: the usage, the JSON body of a posted command and the judgement of a reply. ParseZUVArguments
 * looks words up in the OPTIONS table, gathers the arguments each option may take, and only when
 * no mistake was found calls the chosen row's function, which builds the action. Nothing here
 * sends or prints; the caller carries the action out. The usage text comes from a table of its
 * own, so a new option needs a row in both tables to be parsed and shown.
 */
#include "ZUVOptions.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include <json/writer.h>

namespace {

using Args = std::vector<std::string>;

// The argument at the index, or an empty field when it is absent: a missing
// item must never reach the request as text of its own.
const std::string& arg(const Args& a, size_t index) {
    // Static because a reference to it is returned and has to stay valid after the call.
    static const std::string none;
    return index < a.size() ? a[index] : none;
}

ZUVAction send(std::string request) {
    ZUVAction action;
    action.kind = ZUVAction::Kind::Send;
    // Counted in bytes: a request of exactly ZUV_MAX_REQUEST passes whole, and a longer one loses
    // its tail.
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
    // Grows with each name that did not match, so it is the full list by the time the refusal
    // needs it.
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
    // A comma means the user gave the channel and perhaps the loop flag, so the text goes out as
    // typed: "Fire,5,1" becomes "e,Fire,5,1,". A bare "Fire" gets channel 1 and no looping:
    // "e,Fire,1,0,".
    if (a[1].find(',') != std::string::npos) {
        return send("e," + a[1] + ",");
    }
    return send("e," + a[1] + ",1,0,");
}

ZUVAction logMask(const Args& a) {
    std::string mask = a[1].substr(0, 127);
    // Commas separate the fields of a request, so a list such as "a,b" has to travel as one field:
    // "LogMask,a;b,".
    std::replace(mask.begin(), mask.end(), ',', ';');
    return send("LogMask," + mask + ",");
}

ZUVAction setupGPIO(const Args& a) {
    // The size includes the option's own word, so 2 means the GPIO alone, without a mode.
    if (a.size() == 2) {
        return send("SetupExtGPIO," + a[1] + ",");
    }
    return send("SetupExtGPIO," + a[1] + "," + a[2] + ",");
}

ZUVAction setGPIO(const Args& a) {
    if (a.size() == 2) {
        return send("ExtGPIO," + a[1]);
    }
    if (a.size() == 4) {
        return send("ExtGPIO," + a[1] + "," + a[2] + "," + a[3]);
    }
    // The table can only state a range of one to three arguments, so the case of exactly two, a
    // mode without a value, is turned down here. The parser returns this Misused action as it is.
    ZUVAction action = only(ZUVAction::Kind::Misused);
    action.mistakes = { "-g takes GPIO alone or GPIO MODE VALUE" };
    return action;
}

ZUVAction postCommand(const Args& a) {
    ZUVAction action = only(ZUVAction::Kind::PostCommand);
    action.command = a[1];
    // Skips the option word and the command name. The row's minimum of one argument guarantees
    // both are there; with fewer, the start would lie past the end.
    action.args.assign(a.begin() + 2, a.end());
    return action;
}

ZUVAction listDisplays(bool details) {
    ZUVAction action = only(ZUVAction::Kind::ListDisplays);
    action.details = details;
    return action;
}

// Takes every word after it, options too: they are the command's arguments.
constexpr size_t REST = SIZE_MAX;

// One row of the option table: how a word is recognised, how many arguments it takes and what
// builds its action. The parser calls act only with at least minArgs arguments, so the functions
// may index that far without checking.
struct Option {
    const char* name;
    // Characters of a word compared with the name; 0: the whole word.
    size_t match;
    // How many of the words after it it takes as its arguments.
    size_t minArgs;
    size_t maxArgs;
    // Given the option's own word, then its arguments.
    ZUVAction (*act)(const Args&);
};

// Tried in this order; the first that matches a word is its option.
const Option OPTIONS[] = {
    { "-s", 2, 0, 0, [](const Args&) { return send("s"); } },
    { "-v", 2, 0, 1, [](const Args& a) { return send("v," + arg(a, 1) + ","); } },
    { "-V", 2, 0, 0, [](const Args&) { return only(ZUVAction::Kind::Version); } },
    { "-p", 2, 1, 2, [](const Args& a) { return send("p," + a[1] + "," + arg(a, 2) + ","); } },
    { "-P", 2, 1, 2, [](const Args& a) { return send("P," + a[1] + "," + arg(a, 2) + ","); } },
    { "-S", 2, 0, 0, [](const Args&) { return send("StopGracefully"); } },
    { "-L", 2, 0, 0, [](const Args&) { return send("StopGracefullyAfterLoop"); } },
    { "-d", 2, 0, 0, [](const Args&) { return send("StopNow"); } },
    { "-q", 2, 0, 0, [](const Args&) { return send("q"); } },
    { "-r", 2, 0, 0, [](const Args&) { return send("restart"); } },
    { "-R", 2, 0, 0, [](const Args&) { return send("R"); } },
    { "-c", 2, 1, 1, playlistAction },
    { "-e", 2, 1, 1, startEffect },
    { "-E", 2, 1, 1,
      [](const Args& a) { return send(a[1] == "ALL" ? "StopAllEffects," : "StopEffectByName," + a[1] + ","); } },
    { "-t", 2, 1, 1, [](const Args& a) { return send("t," + a[1] + ","); } },
    { "-h", 2, 0, 0, [](const Args&) { return only(ZUVAction::Kind::Usage); } },
    { "--log-level", 0, 1, 1, [](const Args& a) { return send("LogLevel," + a[1] + ","); } },
    { "--log-mask", 0, 1, 1, logMask },
    { "-G", 2, 1, 2, setupGPIO },
    { "-g", 2, 1, 3, setGPIO },
    { "-C", 2, 1, REST, postCommand },
    { "-FBdebug", 8, 0, 0, [](const Args&) { return listDisplays(true); } },
    { "-FB", 3, 0, 0, [](const Args&) { return listDisplays(false); } },
};

// A word that reads as an option: a dash and more, but no negative number.
bool isOptionWord(const std::string& word) {
    // A lone "-" and words like "-5" can therefore be arguments: "-v -5" yields "v,-5,". The cast
    // is needed because isdigit is undefined for negative char values.
    return word.size() > 1 && word[0] == '-' && !isdigit(static_cast<unsigned char>(word[1]));
}

bool matches(const Option& option, const std::string& word) {
    if (option.match == 0) {
        return word == option.name;
    }
    // compare takes the whole of the option's name, so a non-zero match has to equal the name's
    // length; a smaller one would never match.
    return word.size() >= option.match && word.compare(0, option.match, option.name) == 0;
}

// The first matching row wins, so the order of the table matters: "-FBdebug" also begins with the
// three characters of "-FB" and would be taken for it if its row came later.
const Option* findOption(const std::string& word) {
    for (const Option& option : OPTIONS) {
        if (matches(option, word)) {
            return &option;
        }
    }
    return nullptr;
}

ZUVAction misused(std::vector<std::string> mistakes) {
    ZUVAction action = only(ZUVAction::Kind::Misused);
    action.mistakes = std::move(mistakes);
    return action;
}

// Each description entry is one output line; the first stands beside the option, the others are
// indented below it.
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
    // Every word is read before anything is done, so that a mistake
    // anywhere stops the run before it reaches the daemon.
    std::vector<std::string> mistakes;
    const Option* chosen = nullptr;
    Args chosenArgs;
    // The index moves inside the body, since an option also consumes its arguments.
    for (size_t i = 0; i < args.size();) {
        const std::string& word = args[i++];
        if (!isOptionWord(word)) {
            mistakes.push_back(word.empty() ? "unexpected empty argument" : "unexpected argument " + word);
            continue;
        }
        const Option* option = findOption(word);
        if (!option) {
            mistakes.push_back("unknown option " + word);
            // Parsing goes on so that one run names every mistake. The words after an unknown
            // option are not skipped: "-x foo" reports both.
            continue;
        }
        // The option's word stays at index 0, which is why the argument count is the size less one
        // and the functions read from a[1].
        Args taken = { word };
        // Takes words greedily up to maxArgs but stops at the next option: in "-p Show -s", "-p"
        // gets "Show" alone. With REST, as for "-C", option-like words are taken too.
        while (i < args.size() && taken.size() - 1 < option->maxArgs &&
               (option->maxArgs == REST || !isOptionWord(args[i]))) {
            taken.push_back(args[i++]);
        }
        // Checked after the arguments were gathered, so that those of a second option are not also
        // reported as unexpected.
        if (chosen) {
            mistakes.push_back("one option per run: " + chosenArgs[0] + " and " + word);
            continue;
        }
        chosen = option;
        chosenArgs = std::move(taken);
        if (chosenArgs.size() - 1 < option->minArgs) {
            mistakes.push_back("missing argument for " + word);
        }
    }
    if (!mistakes.empty()) {
        return misused(std::move(mistakes));
    }
    // chosen cannot be null here: there was at least one word, and a first word that is no known
    // option would have left a mistake.
    return chosen->act(chosenArgs);
}

std::string ZUVUsage(const std::string& program) {
    std::string text = "Usage: " + program +
                       " [OPTION...]\n\nzuv is the Vortan Player CLI helper utility.  It can be used to query\n"
                       "certain information and send commands to a running zuvd daemon.\n\nOptions:\n";
    char line[256];
    for (const UsageLine& u : USAGE) {
        // Two spaces, 29 columns and "- " make 33 characters, the indent used for the continuation
        // lines below; change them together.
        snprintf(line, sizeof(line), "  %-29s- ", u.option);
        text += line;
        for (size_t i = 0; i < u.description.size(); ++i) {
            text += (i ? std::string(33, ' ') : "") + u.description[i] + "\n";
        }
    }
    return text;
}

std::string CommandPostBody(const std::string& command, const std::vector<std::string>& args) {
    // valueToQuotedString adds the quotes and escapes. Arguments go out as strings, numbers too:
    // "Volume" with "5" gives {"command":"Volume","args":["5"]}, and no arguments give an empty
    // array.
    std::string body = "{\"command\":" + Json::valueToQuotedString(command.c_str()) + ",\"args\":[";
    for (size_t i = 0; i < args.size(); ++i) {
        body += (i ? "," : "") + Json::valueToQuotedString(args[i].c_str());
    }
    return body + "]}";
}

bool ReplyReportsFailure(const std::string& request, const std::string& reply) {
    // rfind with position 0 tests only the start of the reply.
    if (reply.rfind("Invalid command:", 0) == 0) {
        return true;
    }
    // A request without a comma is its own first word, since substr up to npos takes everything.
    const std::string word = request.substr(0, request.find(','));
    if (word == "s") {
        return false;
    }
    const size_t first = reply.find(',');
    if (first == std::string::npos) {
        return false;
    }
    const size_t second = reply.find(',', first + 1);
    // In "x,0,text" the commas are at 1 and 3, so one character, "0", is taken. Without a second
    // comma the flag is the rest of the reply.
    const std::string flag =
        reply.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (flag != "0") {
        return false;
    }
    const std::string text = second == std::string::npos ? std::string() : reply.substr(second + 1);
    // Only the third field onwards is tested, so "x,0,Not playing,y" is no failure while
    // "x,0,text" is.
    return text.rfind("Not playing,", 0) != 0;
}
