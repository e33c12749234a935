// The entry factory: one line per entry type, matched on the exact "type".
#include "PlaylistEntryFactory.h"

#include <algorithm>
#include <vector>

#include "ExceptionBoundary.h"
#include "Playlist.h"
#include "PlaylistEntryBoth.h"
#include "PlaylistEntryBranch.h"
#include "PlaylistEntryCommand.h"
#include "PlaylistEntryDynamic.h"
#include "PlaylistEntryEffect.h"
#include "PlaylistEntryImage.h"
#include "PlaylistEntryMedia.h"
#include "PlaylistEntryPause.h"
#include "PlaylistEntryPlaylist.h"
#include "PlaylistEntryPlugin.h"
#include "PlaylistEntryRemap.h"
#include "PlaylistEntryScript.h"
#include "PlaylistEntrySequence.h"
#include "PlaylistEntryURL.h"
#include "common.h"
#include "log.h"

namespace {

using Creator = std::unique_ptr<PlaylistEntryBase> (*)(Playlist*);

// Wraps each class's constructor in a function of one signature, so that different classes fit
// into one table. The entry gets no parent.
template <typename T>
std::unique_ptr<PlaylistEntryBase> create(Playlist* p) {
    return std::make_unique<T>(p, nullptr);
}

// One row of the table. Creation, the type check and the list of names in the problem text all
// read the rows, so a new type needs no change in those functions.
struct EntryType {
    const char* type;
    Creator creator;
    // Looked at only when CreatePlaylistEntry is called with fetched set.
    bool fetchable; // a dynamic entry may create it
};

// Entry types join this table as they are written; the order is the order
// in which the names are compared.
const EntryType ENTRY_TYPES[] = {
    { "both", create<PlaylistEntryBoth>, true },        { "branch", create<PlaylistEntryBranch>, false },
    { "dynamic", create<PlaylistEntryDynamic>, false }, { "effect", create<PlaylistEntryEffect>, true },
    { "image", create<PlaylistEntryImage>, false },     { "media", create<PlaylistEntryMedia>, true },
    { "pause", create<PlaylistEntryPause>, true },      { "playlist", create<PlaylistEntryPlaylist>, false },
    { "plugin", create<PlaylistEntryPlugin>, false },   { "remap", create<PlaylistEntryRemap>, true },
    { "script", create<PlaylistEntryScript>, true },    { "sequence", create<PlaylistEntrySequence>, true },
    { "url", create<PlaylistEntryURL>, true },          { "command", create<PlaylistEntryCommand>, true },
};

} // namespace

std::unique_ptr<PlaylistEntryBase> CreatePlaylistEntry(const std::string& type, Playlist* playlist, bool fetched) {
    for (const auto& t : ENTRY_TYPES) {
        if (type == t.type) {
            // A known type that may not be fetched gives null like an unknown one: "branch" makes
            // an entry when fetched is false and none when it is true.
            return fetched && !t.fetchable ? nullptr : t.creator(playlist);
        }
    }
    return nullptr;
}

bool IsPlaylistEntryType(const std::string& type) {
    for (const auto& t : ENTRY_TYPES) {
        if (type == t.type) {
            return true;
        }
    }
    return false;
}

std::string PlaylistEntryTypeProblem(const Json::Value& entry) {
    if (!entry.isObject()) {
        return "the entry is not a JSON object with a \"type\"";
    }
    // On a const value a missing key reads as null and nothing is inserted, so an entry without
    // "type" falls through to the message.
    const Json::Value& type = entry["type"];
    if (type.isString() && IsPlaylistEntryType(type.asString())) {
        return "";
    }
    std::vector<std::string> names;
    for (const auto& t : ENTRY_TYPES) {
        names.emplace_back(t.type);
    }
    // Sorted for the person reading the message; the table keeps its own order, in which "command"
    // comes last.
    std::sort(names.begin(), names.end());
    std::string known;
    for (const auto& name : names) {
        // The separator goes in front of each name but the first: "both", then "both, branch".
        known += (known.empty() ? "" : ", ") + name;
    }
    const std::string what =
        type.isString() ? "unknown entry type '" + LogExcerpt(type.asString()) + "'" : "the entry has no \"type\" text";
    return what + " (the entry types are: " + known + ")";
}

// Makes and initialises one entry, or returns null. The JSON comes by value because Init wants a
// non-const reference, so the caller's copy stays untouched.
std::unique_ptr<PlaylistEntryBase> Playlist::LoadPlaylistEntry(Json::Value entry) {
    // isObject() is asked first, since indexing an array or a text by key throws. An entry without
    // a type text ends in the unknown-type branch below.
    std::string type = entry.isObject() && entry["type"].isString() ? entry["type"].asString() : "";
    std::unique_ptr<PlaylistEntryBase> result = CreatePlaylistEntry(type, this, false);
    if (!result) {
        LogErr(VB_PLAYLIST, "Unknown Playlist Entry Type: %s\n", type.c_str());
        return nullptr;
    }
    // A malformed entry is skipped like any other invalid one.
    bool initialised = false;
    if (!CatchAndLog(
            VB_PLAYLIST, [&] { return "Invalid " + type + " playlist entry"; },
            [&] { initialised = result->Init(entry); }) ||
        !initialised) {
        // result owns the entry, so one that throws or refuses in Init is deleted on return.
        return nullptr;
    }
    return result;
}
