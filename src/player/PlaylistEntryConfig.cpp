#include "PlaylistEntryConfig.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "JsonFieldReader.h"
#include "LenientInt.h"

namespace EntryConfig {

const Json::Value* member(const Json::Value& config, const char* key) {
    if (!config.isObject()) {
        return nullptr;
    }
    return config.find(key, key + strlen(key));
}

bool has(const Json::Value& config, const char* key) {
    return member(config, key) != nullptr;
}

std::optional<std::string> text(const Json::Value& config, const char* key) {
    const Json::Value* v = member(config, key);
    if (!v || !(v->isString() || v->isNumeric())) {
        return std::nullopt;
    }
    return JsonValueText(*v);
}

std::optional<int> integer(const Json::Value& config, const char* key) {
    const Json::Value* v = member(config, key);
    if (!v) {
        return std::nullopt;
    }
    if (v->isBool()) {
        return v->asBool() ? 1 : 0;
    }
    if (v->isNumeric()) {
        double d = v->asDouble();
        if (!std::isfinite(d) || d > INT_MAX || d < INT_MIN) {
            return std::nullopt;
        }
        return (int)d;
    }
    if (v->isString()) {
        return LenientInt(v->asString());
    }
    return std::nullopt;
}

std::optional<bool> boolean(const Json::Value& config, const char* key) {
    const Json::Value* v = member(config, key);
    if (!v) {
        return std::nullopt;
    }
    if (v->isBool()) {
        return v->asBool();
    }
    if (v->isNumeric()) {
        return v->asDouble() != 0.0;
    }
    return std::nullopt;
}

} // namespace EntryConfig
