#pragma once

#include <memory>
#include <string>

#include <json/value.h>

class Playlist;
class PlaylistEntryBase;

// A new entry of the class the type names, not yet initialised, or null for
// an unknown type. With fetched set only the types a dynamic entry may
// create from a remote list are known (no playlists, no dynamic entries).
std::unique_ptr<PlaylistEntryBase> CreatePlaylistEntry(const std::string& type, Playlist* playlist, bool fetched);
// Whether the factory makes an entry of that type.
bool IsPlaylistEntryType(const std::string& type);
// Why the factory makes no entry of this element of a playlist section: an
// unknown or missing "type", with the types that exist; empty when it knows
// the type (the entry may still be refused for its other keys).
std::string PlaylistEntryTypeProblem(const Json::Value& entry);
