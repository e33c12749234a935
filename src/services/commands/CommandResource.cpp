// The HTTP resource of the command API and the event-bus command topics.
#include "Commands.h"

#include <chrono>
#include <exception>
#include <thread>

#include "ExceptionBoundary.h"
#include "JsonArgs.h"
#include "URLCommand.h"
#include "common.h"
#include "log.h"
#include "settings.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

std::shared_ptr<http_response> notFound() {
    return std::make_shared<string_response>("Not Found", 404, "text/plain");
}

std::shared_ptr<http_response> jsonAnswer(const Json::Value& v) {
    return std::make_shared<string_response>(SaveJsonToString(v, "  "), 200, "application/json");
}

// Waits up to about a second for a result whose work goes on after run.
std::shared_ptr<http_response> answerResult(std::unique_ptr<Command::Result> result, bool forPost) {
    // Each pass sleeps at least one millisecond, so the count limits the wait, not a clock. A
    // result that is done when run returns skips the loop and is answered without delay.
    for (int i = 0; i < 1000 && !result->isDone(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked again because the loop also ends when its count runs out; work that finished during
    // the last sleep still gets its real answer.
    if (!result->isDone()) {
        return std::make_shared<string_response>("Timeout running command", 500, "text/plain");
    }
    // A GET is labelled text/plain whatever the result says of itself, so a command's JSON also
    // goes through the escaping below unless it is a CURLResult. Only a POST carries the result's
    // own type.
    std::string type = forPost ? result->contentType() : std::string("text/plain");
    int status = 200;
    if (result->isError()) {
        status = result->httpStatus();
        // An error must never leave with a success or redirect status: an ErrorResult made with
        // 200 is answered as 500, one made with 404 keeps it.
        if (status < 400 || status > 599) {
            status = 500;
        }
    }
    // A command's text quotes the arguments the request gave it, so it is
    // escaped to stay one line; what a URL answered is passed on as it came,
    // and JSON carries escapes of its own.
    const bool passedOn = dynamic_cast<CURLResult*>(result.get()) != nullptr;
    return std::make_shared<string_response>(
        passedOn || !startsWith(type, "text/plain") ? result->get() : EscapeAnswer(result->get()), status, type);
}

// A missing file and one that fails to parse both give null. The reset drops whatever a failed
// parse may have left in v.
Json::Value readPresetsFile() {
    std::string file = getZUVMediaDir("/config/commandPresets.json");
    Json::Value v;
    if (FileExists(file) && !LoadJsonFromFile(file, v)) {
        v = Json::Value();
    }
    return v;
}

// The pointer returned points into the argument, so the caller must keep that value alive and
// unchanged while using it. The object check comes first because looking up a key in an array or a
// scalar is an error in JsonCpp.
const Json::Value* presetCommands(const Json::Value& file) {
    if (!file.isObject()) {
        return nullptr;
    }
    const Json::Value& c = file["commands"];
    return c.isArray() ? &c : nullptr;
}

} // namespace

std::shared_ptr<http_response> CommandManager::runForHttp(const std::string& name, const std::vector<std::string>& args,
                                                          bool forPost) {
    // This shared pointer keeps the command alive through run, even if it is unregistered or
    // replaced meanwhile.
    auto cmd = findCommand(name);
    if (!cmd) {
        return notFound();
    }
    LogDebug(VB_COMMAND, "Running command \"" + LogExcerpt(name) + "\"\n");
    std::unique_ptr<Command::Result> result;
    CatchAndLog(
        VB_COMMAND, [&] { return "Exception running command \"" + name + "\""; }, [&] { result = cmd->run(args); });
    // Still null when run threw before the assignment, or when it returned null itself; either way
    // the caller gets a 500 that names the command.
    if (!result) {
        result = std::make_unique<Command::ErrorResult>("Error running command: " + name);
    }
    return answerResult(std::move(result), forPost);
}

httpserver::answer_time CommandManager::AnswerTime(const http_request& req) {
    const std::string p0 = req.get_path_piece(0);
    const bool waits = p0 == "command" || (p0 == "commandPresets" && req.get_method() == "GET");
    return waits ? httpserver::answer_time::may_take_long : httpserver::answer_time::quick;
}

std::shared_ptr<http_response> CommandManager::render_GET(const http_request& req) {
    const auto& p = req.get_path_pieces();
    if (p.empty()) {
        return notFound();
    }
    if (p[0] == "commands") {
        if (p.size() == 1) {
            return std::make_shared<string_response>(getDescriptionsText(), 200, "application/json");
        }
        auto cmd = findCommand(p[1]);
        return cmd ? jsonAnswer(cmd->getDescription()) : notFound();
    }
    if (p[0] == "commandPresets") {
        Json::Value file = readPresetsFile();
        const Json::Value* cmds = presetCommands(file);
        if (p.size() == 1) {
            if (req.get_arg("names") != "true") {
                return jsonAnswer(file);
            }
            Json::Value names(Json::arrayValue);
            if (cmds) {
                for (const auto& c : *cmds) {
                    // An entry that is no object, or has no name, counts as null and is listed as
                    // an empty text; names that are arrays or objects are skipped, since asString
                    // throws on them. So [{"name":"A"}, 7, {"name":["x"]}] gives ["A", ""].
                    const Json::Value& n = c.isObject() ? c["name"] : Json::Value::nullSingleton();
                    if (n.isArray() || n.isObject()) {
                        continue;
                    }
                    names.append(n.asString());
                }
            }
            return jsonAnswer(names);
        }
        if (cmds) {
            for (const auto& c : *cmds) {
                // The first match in file order wins when a name occurs twice. The type is tested
                // before asString, so only names stored as text can match.
                if (c.isObject() && c["name"].isString() && c["name"].asString() == p[1]) {
                    return jsonAnswer(c);
                }
            }
        }
        return notFound();
    }
    if (p[0] == "command" && p.size() >= 2) {
        // The pieces after the name become the arguments in order: /command/X/a/b runs X with "a"
        // and "b". The size check above keeps begin() + 2 within range.
        return runForHttp(p[1], std::vector<std::string>(p.begin() + 2, p.end()), false);
    }
    return notFound();
}

std::shared_ptr<http_response> CommandManager::render_POST(const http_request& req) {
    const auto& p = req.get_path_pieces();
    if (p.empty() || p[0] != "command") {
        return notFound();
    }
    const std::string& body = req.get_content();
    if (p.size() == 1) {
        Json::Value cmd;
        // An unreadable body is handed on as null, so run decides the answer for it just as for
        // any other unusable command object.
        if (!LoadJsonFromString(body, cmd)) {
            cmd = Json::Value();
        }
        return answerResult(run(cmd), true);
    }
    std::vector<std::string> args;
    Json::Value a;
    // Order matters here: the body is parsed before its conversion is tried, and only JSON that
    // parses but cannot become text arguments is refused. An empty body runs the command without
    // arguments.
    if (!body.empty() && LoadJsonFromString(body, a) && !jsonArgumentsToText(a, args)) {
        // An unknown command is reported as 404 ahead of the complaint about its arguments,
        // matching what runForHttp answers.
        if (!findCommand(p[1])) {
            return notFound();
        }
        return std::make_shared<string_response>("Invalid arguments for command: " + EscapeAnswer(p[1]), 400,
                                                 "text/plain");
    }
    return runForHttp(p[1], args, true);
}

void CommandManager::handleCommandTopic(const std::string& topic, const std::string& payload) {
    CatchAndLog(
        VB_COMMAND, [&] { return "Exception handling command topic " + topic; },
        [&] {
            // "/set/command/" is 13 characters long, so a topic no longer than that names no
            // command and the payload must hold the whole command object.
            if (topic.size() <= 13) {
                Json::Value cmd;
                if (LoadJsonFromString(payload, cmd) && cmd.isObject()) {
                    run(cmd);
                } else {
                    LogWarn(VB_COMMAND, "Invalid JSON Payload: " + LogExcerpt(payload) + "\n");
                }
                return;
            }
            std::vector<std::string> parts = splitWithQuotes(topic.substr(13), '/');
            if (parts.empty()) {
                return;
            }
            std::string name = parts[0];
            std::vector<std::string> args(parts.begin() + 1, parts.end());
            bool replaced = false;
            for (auto& a : args) {
                // Only an argument that is exactly the placeholder is replaced, at every place it
                // occurs. With payload "5", /set/command/X/{Payload}/b runs X with "5" and "b".
                if (a == "{Payload}") {
                    a = payload;
                    replaced = true;
                }
            }
            // Without a placeholder the payload becomes the last argument: /set/command/X/a with
            // payload "5" gives "a" and "5". An empty payload adds nothing here, though it does
            // replace a placeholder with an empty text.
            if (!replaced && !payload.empty()) {
                args.push_back(payload);
            }
            // Nobody waits for an answer on a topic, so the returned result is destroyed at once.
            run(name, args);
        });
}
