#pragma once

#include <json/value.h>

#include "mainloop.h"

// The board's sensors (thermal zones, ADCs) and their sources. None are
// known yet, so reports add nothing.
class Sensors {
public:
    static Sensors INSTANCE;

    void DetectHWSensors();
    void addSensorSources(const Json::Value& sources);
    void addSensors(const Json::Value& sensors);
    // Lets every sensor source add its descriptors to the main loop's map.
    void Init(FDCallbackMap& callbacks);
    void Close();

    // Appends one report per sensor to the array "sensors" of the document.
    void reportSensors(Json::Value& document);

private:
    Sensors() = default;
};
