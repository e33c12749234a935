#pragma once

#include <json/value.h>

#include "Reactor.h"

// The board's sensors (thermal zones, ADCs) and their sources. None are
// known yet, so reports add nothing.
class Sensors {
public:
    static Sensors INSTANCE;

    void DetectHWSensors();
    void addSensorSources(const Json::Value& sources);
    void addSensors(const Json::Value& sensors);
    // Lets every sensor source add its descriptors to the main loop.
    void Init(Reactor& reactor);
    void Close();

    // Appends one report per sensor to the array "sensors" of the document.
    void reportSensors(Json::Value& document);

private:
    Sensors() = default;
};
