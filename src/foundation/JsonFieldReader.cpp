/*
 * Reads typed fields from a JSON object and finds keys that were probably misspelt. The getters
 * look members up through member(); a missing or null one gives the default silently, while a
 * wrong type gives the default and records an error. Only the first error is kept, so a caller can
 * read all its fields and check once. The misspelling helpers work apart from the reader,
 * comparing the object's unknown members with the keys expected.
 */
#include "JsonFieldReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <json/writer.h>

#include "common.h"

JsonFieldReader::JsonFieldReader(const Json::Value& object) : m_object(object) {
    if (!object.isObject()) {
        fail("the item is not a JSON object");
    }
}

const Json::Value* JsonFieldReader::member(const char* key) const {
    if (!m_object.isObject()) {
        return nullptr;
    }
    // Unlike operator[] on a mutable value, find adds nothing when the key is missing, and returns
    // null.
    return m_object.find(key, key + strlen(key));
}

const Json::Value* JsonMember(const Json::Value& object, std::string_view key) {
    if (!object.isObject()) {
        return nullptr;
    }
    return object.find(key.data(), key.data() + key.size());
}

// True for a member that is null as well, although the getters treat that one as missing.
bool JsonFieldReader::has(const char* key) const {
    return member(key) != nullptr;
}

void JsonFieldReader::fail(const std::string& what) {
    if (m_error.empty()) {
        m_error = what;
    }
}

int JsonFieldReader::getInt(const char* key, int def, int lo, int hi) {
    const Json::Value* v = member(key);
    if (!v || v->isNull()) {
        return def;
    }
    double d;
    if (v->isBool()) {
        d = v->asBool() ? 1 : 0;
    } else if (v->isNumeric()) {
        d = v->asDouble();
    } else {
        fail(std::string("'") + key + "' is not a number");
        return def;
    }
    // Checked as a double before the cast, since casting a value no int can hold is undefined. The
    // fraction still counts here: with hi at 10, 10.5 is refused.
    if (!std::isfinite(d) || d < lo || d > hi) {
        fail(std::string("'") + key + "' is out of range");
        return def;
    }
    // The cast drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int>(d);
}

float JsonFieldReader::getFloat(const char* key, float def) {
    const Json::Value* v = member(key);
    if (!v || v->isNull()) {
        return def;
    }
    if (!v->isNumeric()) {
        fail(std::string("'") + key + "' is not a number");
        return def;
    }
    return v->asFloat();
}

std::string JsonFieldReader::getString(const char* key, const std::string& def) {
    const Json::Value* v = member(key);
    if (!v || v->isNull()) {
        return def;
    }
    // Numbers are taken too and turned into text, so 5 gives "5"; lists and objects are refused
    // here, although JsonValueText could write them.
    if (!v->isString() && !v->isNumeric()) {
        fail(std::string("'") + key + "' is not a text");
        return def;
    }
    return JsonValueText(*v);
}

bool JsonFieldReader::getBool(const char* key, bool def) {
    const Json::Value* v = member(key);
    if (!v || v->isNull()) {
        return def;
    }
    if (v->isBool()) {
        return v->asBool();
    }
    if (v->isNumeric()) {
        // Any number but zero counts as true, 0.5 included; a text such as "true" is an error.
        return v->asDouble() != 0.0;
    }
    fail(std::string("'") + key + "' is not true or false");
    return def;
}

std::string JsonValueText(const Json::Value& value) {
    switch (value.type()) {
    case Json::nullValue:
        return std::string();
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
        return value.asString();
    default: {
        Json::StreamWriterBuilder b;
        // An empty indentation writes lists and objects on one line.
        b["indentation"] = "";
        return Json::writeString(b, value);
    }
    }
}

namespace {

// The member of object nearest to key, at most allowed edits away, that is
// none of known: what was written for key. Empty when there is none.
std::string NearestUnknownMember(const Json::Value& object, std::string_view key, size_t allowed,
                                 std::span<const std::string_view> known) {
    std::string nearestMember;
    // One past the bound, so a distance equal to allowed still passes the strict test below. On a
    // tie the member met first stays.
    size_t nearest = allowed + 1;
    for (const std::string& member : object.getMemberNames()) {
        // A member that is a known key is there in its own right, not as a misspelling of another.
        if (std::find(known.begin(), known.end(), member) != known.end()) {
            continue;
        }
        const size_t distance = NameDistance(member, key, allowed);
        if (distance < nearest) {
            nearest = distance;
            nearestMember = member;
        }
    }
    return nearestMember;
}

} // namespace

std::string MisspeltMember(const Json::Value& object, std::string_view key, std::span<const std::string_view> known) {
    if (!object.isObject() || JsonMember(object, key)) {
        return std::string();
    }
    // Short keys resemble each other too easily: under 4 characters no edits are allowed, from 4
    // to 7 one, from 8 on two.
    return NearestUnknownMember(object, key, key.size() < 4 ? 0 : key.size() < 8 ? 1 : 2, known);
}

// lost is a clause that follows "so", such as "the default is used"; an empty file leaves out the
// "of" part.
std::string MisnamedKey::Text(const std::string& lost, const std::string& file) const {
    return "the key \"" + found + "\"" + (file.empty() ? "" : " of " + file) + " is not read, so " + lost +
           "; name it \"" + meant + "\"";
}

std::vector<MisnamedKey> MisnamedKeys(const Json::Value& object, const std::vector<std::string_view>& keys) {
    std::vector<MisnamedKey> found;
    if (!object.isObject()) {
        return found;
    }
    for (std::string_view key : keys) {
        if (JsonMember(object, key)) {
            continue;
        }
        // One edit for each four characters and at least one: a key of 3 allows 1, a key of 12
        // allows 3. Members are not used up, so two missing keys can both be matched with the same
        // one.
        std::string member = NearestUnknownMember(object, key, std::max<size_t>(1, key.size() / 4), keys);
        if (!member.empty()) {
            found.push_back({ std::move(member), std::string(key) });
        }
    }
    return found;
}
