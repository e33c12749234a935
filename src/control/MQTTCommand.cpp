#include "MQTTCommand.h"

#include "MqttClient.h"

MQTTCommand::MQTTCommand() : Command("MQTT") {
    args.emplace_back("topic", "string", "Topic");
    args.emplace_back("message", "string", "Message");
    CommandArg retain("retain", "bool", "Retain");
    retain.defaultValue = "false";
    args.push_back(retain);
}

std::unique_ptr<Command::Result> MQTTCommand::run(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return std::make_unique<ErrorResult>("MQTT Requires two arguments");
    }
    const bool retain = args.size() > 2 && (args[2] == "true" || args[2] == "1");
    // A refused publish is already logged by the client; the caller learns
    // of it too rather than being told it went out.
    if (!mqtt || !mqtt->PublishRaw(args[0], args[1], retain, 1)) {
        return std::make_unique<ErrorResult>("MQTT message not published");
    }
    return std::make_unique<Result>("OK");
}
