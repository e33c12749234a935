#pragma once

#include <string>

#include <json/value.h>

// Non-throwing reads of sensor descriptions, which come from the cape and
// from the user. A member of the wrong type reads as the default; the
// registry has already warned about it and skipped the item.
namespace sensorjson {

inline const Json::Value* member(const Json::Value& object, const char* key) {
    if (!object.isObject()) {
        return nullptr;
    }
    return object.find(key, key + std::char_traits<char>::length(key));
}

inline std::string text(const Json::Value& object, const char* key, const std::string& def = std::string()) {
    const Json::Value* v = member(object, key);
    return v && v->isString() ? v->asString() : def;
}

inline double number(const Json::Value& object, const char* key, double def) {
    const Json::Value* v = member(object, key);
    return v && v->isNumeric() ? v->asDouble() : def;
}

inline int integer(const Json::Value& object, const char* key, int def) {
    const Json::Value* v = member(object, key);
    return v && v->isInt() ? v->asInt() : def;
}

inline bool flag(const Json::Value& object, const char* key, bool def) {
    const Json::Value* v = member(object, key);
    if (v && v->isBool()) {
        return v->asBool();
    }
    return v && v->isInt() ? v->asInt() != 0 : def;
}

// A number, or the text of one ("3"): analog input numbers and channels
// come either way.
inline std::string numberText(const Json::Value& object, const char* key) {
    const Json::Value* v = member(object, key);
    if (!v) {
        return std::string();
    }
    if (v->isString()) {
        return v->asString();
    }
    if (v->isUInt()) {
        return std::to_string(v->asUInt());
    }
    return std::string();
}

} // namespace sensorjson
