/*
 * Turns a script name and one line of argument text into a child process that runs the
 * installation's wrapper. RunScript checks the name, builds the wrapper's argument vector from the
 * name's own pieces and the split argument text, then adds the environment. The size, existence
 * and NUL checks all come before SpawnChild, so a refused request logs its reason and returns -1
 * without starting anything. The two splitters differ on purpose of their input: runs of blanks
 * collapse in the name, while in the argument text they can yield empty arguments.
 */
#include "scripts.h"

#include <algorithm>
#include <cstring>

#include "ChildSpawn.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Slots of the wrapper's argument vector, the terminating null included.
constexpr size_t ARGUMENT_SLOTS = 128;

// The pieces between blanks, runs of blanks counting as one.
std::vector<std::string> blankSeparated(const std::string& text) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(' ', pos);
        // Trailing blanks leave text to scan but no further piece, so "a  b " gives "a" and "b"
        // and stops here.
        if (start == std::string::npos) {
            break;
        }
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        pieces.push_back(text.substr(start, end - start));
        pos = end;
    }
    return pieces;
}

} // namespace

// Outside a quoted run an empty piece is kept as an empty argument: "a  b" gives "a", "" and "b".
// With a "b c" d the second piece opens a run holding b, the third closes it, and the result is a,
// b c and d.
std::vector<std::string> SplitScriptArguments(const std::string& args) {
    std::vector<std::string> out;
    if (args.empty()) {
        return out;
    }
    bool inRun = false;
    char quote = 0;
    std::string run;
    size_t start = 0;
    while (true) {
        // Without a further space, find gives npos, which min turns into the text's size, so the
        // last piece takes the same path as the others. After a trailing space start equals the
        // size, which substr still accepts, and an empty last piece results.
        const size_t end = std::min(args.find(' ', start), args.size());
        const std::string piece = args.substr(start, end - start);
        if (inRun) {
            // The split took the space away; it goes back in here, so spaces inside quotes survive
            // in their full number.
            run += " " + piece;
        } else if (!piece.empty() && (piece[0] == '"' || piece[0] == '\'')) {
            inRun = true;
            quote = piece[0];
            run = piece.substr(1);
        } else {
            out.push_back(piece);
        }
        // Tested in the same pass that opens a run, so a quoted single word closes at once. Two
        // quotes alone leave one quote in run and yield an empty argument; a lone quote leaves run
        // empty, which must be ruled out before back(), and the run stays open.
        if (inRun && !run.empty() && run.back() == quote) {
            run.pop_back();
            out.push_back(run);
            inRun = false;
        }
        if (end == args.size()) {
            break;
        }
        start = end + 1;
    }
    return out;
}

pid_t RunScript(const std::string& script, const std::string& args) {
    return RunScript(script, args, {});
}

pid_t RunScript(const std::string& script, const std::string& args,
                const std::vector<std::pair<std::string, std::string>>& env) {
    // Names and arguments come from requests, payloads and playlists: each
    // is quoted by its length, whatever it holds.
    LogDebug(VB_COMMAND, "Script " + LogExcerpt(script) + ":  Args: " + LogExcerpt(args) + "\n");
    if (!IsPlainFileName(script)) {
        LogWarn(VB_COMMAND, "Refusing to run script '" + LogExcerpt(script) + "': not a plain file name\n");
        return -1;
    }
    const std::string directory = getZUVMediaDir("/scripts");
    const std::string wrapper = getZUVDDir("/scripts/eventScript");

    ChildSpec child;
    child.program = wrapper;
    child.directory = directory;
    // The name may carry leading arguments after blanks; the directory is
    // kept whole, blanks and all.
    std::vector<std::string> pathPieces = blankSeparated(script);
    // A name made of blanks alone yields no piece, and front() below needs one.
    if (pathPieces.empty()) {
        LogWarn(VB_COMMAND, "Refusing to run script '" + LogExcerpt(script) + "': no name\n");
        return -1;
    }
    // Just the first piece becomes a path; the pieces after it stay plain arguments that precede
    // those from args.
    pathPieces.front() = directory + "/" + pathPieces.front();
    // The path goes in twice: once as the vector's first entry, where a program expects its own
    // name, and once as the first real argument, which tells the wrapper what to run.
    child.arguments.push_back(pathPieces.front());
    child.arguments.insert(child.arguments.end(), pathPieces.begin(), pathPieces.end());
    const std::vector<std::string> scriptArgs = SplitScriptArguments(args);
    child.arguments.insert(child.arguments.end(), scriptArgs.begin(), scriptArgs.end());
    // The added one is the terminating null. 127 entries fit exactly, and since the path takes two
    // of them, 125 remain for the name's further pieces and the split arguments.
    if (child.arguments.size() + 1 > ARGUMENT_SLOTS) {
        LogErr(VB_COMMAND, "Refusing to run script '" + LogExcerpt(script) +
                               "': " + std::to_string(child.arguments.size()) + " arguments, at most " +
                               std::to_string(ARGUMENT_SLOTS - 1) + " fit\n");
        return -1;
    }
    // Checked here because the spawned program is the wrapper: its start would succeed even if the
    // script were absent, and the caller would get a process id.
    if (!FileExists(pathPieces.front())) {
        LogWarn(VB_COMMAND, "Script " + LogExcerpt(pathPieces.front()) + " does not exist\n");
        return -1;
    }

    child.environment = CurrentEnvironment();
    AddToEnvironment(child.environment, "ZUV_SCRIPT", script);
    AddToEnvironment(child.environment, "ZUV_SCRIPTARGS", args);
    for (const auto& [name, value] : env) {
        AddToEnvironment(child.environment, name, value);
    }
    // The script would see its arguments or variables cut at a NUL, others
    // than were asked for.
    const bool nul = HoldsNul(args) || std::any_of(env.begin(), env.end(), [](const auto& variable) {
                         return HoldsNul(variable.first) || HoldsNul(variable.second);
                     });
    if (nul) {
        LogWarn(VB_COMMAND, "Refusing to run script '" + LogExcerpt(script) + "': its arguments '" + LogExcerpt(args) +
                                "' or its environment hold a NUL\n");
        return -1;
    }

    // Asking first spares building a string for every argument when this level is off.
    if (WillLog(LOG_EXCESS, VB_COMMAND)) {
        for (size_t i = 0; i < child.arguments.size(); ++i) {
            LogExcess(VB_COMMAND, "Script Arg " + std::to_string(i) + ":  " + LogExcerpt(child.arguments[i]) + "\n");
        }
    }
    int error = 0;
    const pid_t pid = SpawnChild(child, &error);
    if (pid < 0) {
        // The directory is looked at after the failure just to choose the message. The reason was
        // saved in error, so this lookup cannot overwrite it as it could errno.
        if (!DirectoryExists(directory)) {
            LogErr(VB_COMMAND,
                   "Unable to change directory to " + LogExcerpt(directory) + ": " + strerror(error) + "\n");
        } else {
            LogErr(VB_COMMAND,
                   "RunScript(), ERROR, we shouldn't be here, this means that execvp() failed trying to run '" +
                       LogExcerpt(wrapper) + " " + LogExcerpt(child.arguments[0]) + "': " + strerror(error) + "\n");
        }
    }
    return pid;
}
