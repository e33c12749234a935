/*
 * Takes a source's id from its JSON description when it is built.
 */
#include "SensorSource.h"

#include "SensorJson.h"

SensorSource::SensorSource(const Json::Value& config) :
    m_id(sensorjson::text(config, "id", sensorjson::text(config, "type"))) {
}

SensorSource::~SensorSource() = default;
