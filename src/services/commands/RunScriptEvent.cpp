/*
 * Starts a user script on request: run hands the script name and argument text to RunScript, turns
 * the environment text into pairs with ParseScriptEnvironment, and answers with an error when
 * RunScript returns a negative value.
 */
#include "RunScriptEvent.h"

#include "common.h"
#include "scripts.h"

std::vector<std::pair<std::string, std::string>> ParseScriptEnvironment(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& piece : splitWithQuotes(text, ',')) {
        // Only the first "=" separates, so a value may contain more of them: "OPT=a=b" gives
        // ("OPT", "a=b"), and "X=" gives "X" an empty value.
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) {
            pairs.emplace_back(piece, piece);
        } else {
            pairs.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
        }
    }
    return pairs;
}

RunScriptEvent::RunScriptEvent() : Command("Run Script") {
    CommandArg script("script", "string", "Script Name");
    script.contentListUrl = "api/scripts";
    args.push_back(script);
    CommandArg arguments("args", "string", "Script Arguments");
    arguments.adjustable = true;
    args.push_back(arguments);
    args.emplace_back("env", "string", "Environment Variables");
}

std::unique_ptr<Command::Result> RunScriptEvent::run(const std::vector<std::string>& a) {
    // Only the script name is required; missing arguments or environment count as empty.
    if (a.empty()) {
        return std::make_unique<ErrorResult>("Not found");
    }
    const std::string arguments = a.size() > 1 ? a[1] : "";
    // decltype names the return type without calling the function, so that both branches of the
    // conditional have the same type.
    const auto environment = a.size() > 2 ? ParseScriptEnvironment(a[2]) : decltype(ParseScriptEnvironment("")){};
    // Why a script did not start (a refused name, no such script, no
    // wrapper) is in the log.
    if (RunScript(a[0], arguments, environment) < 0) {
        return std::make_unique<ErrorResult>("Script Not Started");
    }
    return std::make_unique<Result>("Script Started");
}
