// The entry factory: one line per entry type, matched on the exact "type".
#include "playlist/Playlist.h"

#include <exception>

#include "ExceptionBoundary.h"
#include "log.h"
#include "playlist/PlaylistEntryBoth.h"
#include "playlist/PlaylistEntryCommand.h"
#include "playlist/PlaylistEntryMedia.h"
#include "playlist/PlaylistEntryPause.h"
#include "playlist/PlaylistEntryPlaylist.h"
#include "playlist/PlaylistEntrySequence.h"

namespace {

using Creator = std::unique_ptr<PlaylistEntryBase> (*)(Playlist*);

template <typename T>
std::unique_ptr<PlaylistEntryBase> create(Playlist* p) {
    return std::make_unique<T>(p, nullptr);
}

struct EntryType {
    const char* type;
    Creator creator;
};

// Entry types join this table as they are written; the order is the order
// in which the names are compared.
const EntryType ENTRY_TYPES[] = {
    { "both", create<PlaylistEntryBoth> },         { "media", create<PlaylistEntryMedia> },
    { "pause", create<PlaylistEntryPause> },       { "playlist", create<PlaylistEntryPlaylist> },
    { "sequence", create<PlaylistEntrySequence> }, { "command", create<PlaylistEntryCommand> },
};

} // namespace

std::unique_ptr<PlaylistEntryBase> Playlist::LoadPlaylistEntry(Json::Value entry) {
    std::string type = entry.isObject() && entry["type"].isString() ? entry["type"].asString() : "";
    Creator creator = nullptr;
    for (const auto& t : ENTRY_TYPES) {
        if (type == t.type) {
            creator = t.creator;
            break;
        }
    }
    if (!creator) {
        LogErr(VB_PLAYLIST, "Unknown Playlist Entry Type: %s\n", type.c_str());
        return nullptr;
    }
    std::unique_ptr<PlaylistEntryBase> result = creator(this);
    // A malformed entry is skipped like any other invalid one.
    bool initialised = false;
    if (!CatchAndLog(
            VB_PLAYLIST, [&] { return "Invalid " + type + " playlist entry"; },
            [&] { initialised = result->Init(entry); }) ||
        !initialised) {
        return nullptr;
    }
    return result;
}
