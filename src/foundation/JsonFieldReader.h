#pragma once

#include <climits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

// Reads members of one configuration object without ever throwing. A missing
// member gives the caller's default (0 or empty, as the JSON library would);
// a member of the wrong type or out of range also gives the default and is
// remembered, so the caller can warn and skip the whole item.
class JsonFieldReader {
public:
    explicit JsonFieldReader(const Json::Value& object);

    bool has(const char* key) const;
    int getInt(const char* key, int def = 0, int lo = INT_MIN, int hi = INT_MAX);
    float getFloat(const char* key, float def = 0.0f);
    std::string getString(const char* key, const std::string& def = std::string());
    // true or false, or a number (not 0 is true).
    bool getBool(const char* key, bool def = false);

    bool ok() const noexcept { return m_error.empty(); }
    // The first problem met, e.g. "'count' is not a number".
    const std::string& error() const noexcept { return m_error; }

private:
    const Json::Value* member(const char* key) const;
    void fail(const std::string& what);

    const Json::Value& m_object;
    std::string m_error;
};

// The member named key, or nullptr when it is absent or the value is no
// object (the library would throw there).
const Json::Value* JsonMember(const Json::Value& object, std::string_view key);

// The member of a configuration object most likely written for a key it
// lacks: a member that is none of the known keys and differs from the
// key only in letter case or by a letter (two in keys of 8 letters or more;
// only in letter case in keys shorter than 4, where one letter turns one
// word into another). Empty when the object has the key, is no object, or
// has no such member. For warnings that name a misspelt key, whose value
// nothing reads.
std::string MisspeltMember(const Json::Value& object, std::string_view key, std::span<const std::string_view> known);

// A member's value as text for one-line listings: strings as they are,
// numbers and booleans in their usual form, containers as compact JSON.
std::string JsonValueText(const Json::Value& value);

// A member of a file's top object named a little off a key the file's
// reader looks for, while that key itself is absent: what sits under it is
// never read ("command" for "commands", "ChannelOutputs", "main playlist").
struct MisnamedKey {
    std::string found;
    std::string meant;
    // "the key "command" is not read, so <lost>; name it "commands"", lost
    // saying what the file then does not do ("no command preset runs");
    // with the file named: "the key "command" of <file> is not read ...".
    std::string Text(const std::string& lost, const std::string& file = std::string()) const;
};
// The members of object that stand for keys it lacks: in other letter
// case, or a letter or two off (a quarter of the key's length at most).
// One for each absent key, the nearest; none for a member that is one of
// keys.
std::vector<MisnamedKey> MisnamedKeys(const Json::Value& object, const std::vector<std::string_view>& keys);
