#include "MqttClient.h"

#include "LateLibrary.h"

MqttClient* mqtt = nullptr;

namespace {

LateLibrary& mqttLibrary() {
    static LateLibrary library(MqttClientLibraryName(), "zuvCreateMqttClient");
    return library;
}

} // namespace

std::unique_ptr<MqttClient> CreateMqttClient(const std::string& host, int port, const std::string& topicPrefix) {
    void* entry = mqttLibrary().entry();
    if (!entry) {
        return nullptr;
    }
    return std::unique_ptr<MqttClient>(reinterpret_cast<MqttClientFactory>(entry)(host, port, topicPrefix));
}

const char* MqttClientLibraryName() noexcept {
    return "libzuv-mqtt.so";
}
