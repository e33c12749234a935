/*
 * Turns single keys of an entry's JSON into optional values. The readers look keys up through
 * member(), so a missing key and a config that is no object both come back empty, and the caller
 * picks the default. enabled() builds on them and adds the text of a warning.
 */
#include "PlaylistEntryConfig.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "JsonFieldReader.h"
#include "LenientInt.h"
#include "common.h"

namespace EntryConfig {

const Json::Value* member(const Json::Value& config, const char* key) {
    if (!config.isObject()) {
        return nullptr;
    }
    // find() does not insert a missing key. The pointer refers into config, so it is good only
    // while config lives unchanged.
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
        // Tested before the cast, because converting a double outside int's range is undefined.
        // 2147483647.5 is above INT_MAX and gives nothing, while -3.7 becomes -3.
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
        // Fractions are not cut here: 0.5 is true, though integer() reads it as 0. A text such as
        // "1" gives nothing, unlike in integer().
        return v->asDouble() != 0.0;
    }
    return std::nullopt;
}

Enabled enabled(const Json::Value& config) {
    Enabled result;
    const Json::Value* v = member(config, "enabled");
    if (!v || v->isNull()) {
        return result;
    }
    if (v->isBool() || v->isNumeric()) {
        // Beyond an int is more than 0: on.
        result.value = integer(config, "enabled").value_or(1);
        return result;
    }
    const IntReading reading = v->isString() ? ReadLenientInt(v->asString()) : IntReading();
    result.value = reading.value;
    if (!reading.isNumber()) {
        const std::string written =
            v->isString() ? "\"" + LogExcerpt(v->asString()) + "\"" : LogExcerpt(JsonValueText(*v));
        result.problem = "'enabled' is not a number: " + written + " is read as " + std::to_string(result.value) +
                         ", so the entry " + (result.value != 0 ? "plays" : "is off") +
                         "; write 1 to play it or 0 to leave it off";
    }
    return result;
}

} // namespace EntryConfig
