#pragma once

#include "Commands.h"

// "MQTT": publishes a message on a full topic of the caller's choosing
// through the daemon's MQTT client.
class MQTTCommand : public Command {
public:
    MQTTCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
