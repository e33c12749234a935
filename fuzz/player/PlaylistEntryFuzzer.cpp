// Feeds arbitrary documents to the entry factory, as a playlist file or a
// dynamic entry's remote source could: each object is made into an entry of
// its own type and of every other type, initialised, and asked for its
// configuration document; branch entries also decide.
#include <cstdint>
#include <memory>
#include <string>

#include <json/reader.h>

#include "Playlist.h"
#include "PlaylistEntryBase.h"
#include "log.h"

namespace {

const char* const TYPES[] = { "both",   "branch", "dynamic", "effect",   "media", "pause",  "playlist",
                              "plugin", "remap",  "script",  "sequence", "url",   "command" };

Playlist* owner = nullptr;

void tryEntry(const Json::Value& config) {
    std::unique_ptr<PlaylistEntryBase> entry = owner->LoadPlaylistEntry(config);
    if (!entry) {
        return;
    }
    entry->GetConfig();
    entry->GetMqttStatus();
    entry->ReplaceMatches("%t/%t");
    if (entry->GetType() == "branch") {
        entry->StartPlaying();
        entry->Process();
        entry->GetNextBranchType();
        entry->GetNextItem();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZUVLogger::INSTANCE.SetAllLevel(0);
    owner = new Playlist(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    const char* text = reinterpret_cast<const char*>(data);
    try {
        if (!reader->parse(text, text + size, &root, nullptr)) {
            return 0;
        }
    } catch (...) {
        return 0; // nesting beyond the reader's limit
    }
    const Json::Value& list = root.isObject() && root["mainPlaylist"].isArray() ? root["mainPlaylist"] : root;
    auto each = [](const Json::Value& object) {
        if (!object.isObject()) {
            return;
        }
        tryEntry(object);
        for (const char* type : TYPES) {
            Json::Value typed = object;
            typed["type"] = type;
            tryEntry(typed);
        }
    };
    if (list.isArray()) {
        for (const auto& element : list) {
            each(element);
        }
    } else {
        each(list);
    }
    return 0;
}
