#include "Sensors.h"

Sensors Sensors::INSTANCE;

void Sensors::DetectHWSensors() {
}

void Sensors::addSensorSources(const Json::Value& sources) {
}

void Sensors::addSensors(const Json::Value& sensors) {
}

void Sensors::Init(FDCallbackMap& callbacks) {
}

void Sensors::Close() {
}

void Sensors::reportSensors(Json::Value& document) {
}
