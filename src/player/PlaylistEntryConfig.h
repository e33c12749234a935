#pragma once

#include <optional>
#include <string>

#include <json/value.h>

// Readers for the keys of a playlist entry. Entries come from files people
// edit and, for dynamic entries, from remote sources, so a key of the wrong
// type reads as if it were absent and nothing here throws.
namespace EntryConfig {

// The member, or null when the value is no object or lacks the key.
const Json::Value* member(const Json::Value& config, const char* key);

bool has(const Json::Value& config, const char* key);

// A text member (a number in its usual form); nothing for other types.
std::optional<std::string> text(const Json::Value& config, const char* key);

// A number (fractions cut), a boolean, or a text read leniently (leading
// digits, clamped to int); nothing for other types and for numbers beyond
// an int.
std::optional<int> integer(const Json::Value& config, const char* key);

// A boolean, or a number that is not 0; nothing for other types.
std::optional<bool> boolean(const Json::Value& config, const char* key);

// "enabled" as every entry reads it: a boolean, or a number (fractions
// cut); a text is read leniently ("no" and "yes" as 0, "1" as 1), anything
// else as 0. Absent (or null) is 1. A value that is neither a boolean nor a
// number nor a text of a whole number comes with the problem the loader
// warns of, saying what the entry then does:
// "'enabled' is not a number: "no" is read as 0, so the entry is off; ...".
struct Enabled {
    int value = 1;
    std::string problem;
};
Enabled enabled(const Json::Value& config);

} // namespace EntryConfig
