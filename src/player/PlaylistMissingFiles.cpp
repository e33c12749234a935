/*
 * Finds the sequence and media files that a playlist's enabled entries name but that cannot be
 * located. The playlist file is read as JSON and walked section by section, with each inclusion
 * expanded in place. One walk object carries the running position, the depth and the files already
 * read through the whole recursion, so an entry's number depends on everything walked before it.
 */
#include "PlaylistMissingFiles.h"

#include <cmath>
#include <map>

#include <json/value.h>

#include "Playlist.h"
#include "PlaylistEntryFactory.h"
#include "Sequence.h"
#include "common.h"
#include "mediaoutput.h"

namespace {

// A missing key or a value that is not text gives an empty string. The value passed in must be an
// object, which is why Section tests each element first.
std::string textOf(const Json::Value& object, const char* key) {
    const Json::Value& v = object[key];
    return v.isString() ? v.asString() : std::string();
}

// "enabled" as the entries read it: absent or of another type is enabled.
bool isEnabled(const Json::Value& entry) {
    const Json::Value& v = entry["enabled"];
    if (v.isBool()) {
        return v.asBool();
    }
    if (v.isNumeric()) {
        // Read as a whole number: 0.5 is 0.
        return std::fabs(v.asDouble()) >= 1;
    }
    return true;
}

class Walk {
public:
    std::vector<MissingPlaylistFile> found;

    void Sections(const Json::Value& root) {
        if (!root.isObject()) {
            return;
        }
        for (const char* section : { "leadIn", "mainPlaylist", "leadOut" }) {
            Section(root[section]);
        }
    }

private:
    void Section(const Json::Value& entries) {
        if (!entries.isArray()) {
            return;
        }
        for (const auto& element : entries) {
            // Counts each element, inclusions and unknown types too, and is never reset, so once
            // the limit is reached the enclosing sections stop at their next element as well.
            if (m_expanded++ >= Playlist::MAX_EXPANDED_ENTRIES) {
                return;
            }
            if (!element.isObject()) {
                continue;
            }
            const std::string type = textOf(element, "type");
            if (type == "playlist") {
                Include(textOf(element, "name"));
                continue;
            }
            if (!IsPlaylistEntryType(type)) {
                continue;
            }
            // Disabled entries take a number too, but inclusions do not: one lead-in entry, then
            // an inclusion of two entries, makes the next main entry number 4.
            ++m_position;
            if (isEnabled(element)) {
                Check(type, element);
            }
        }
    }

    // A playlist that includes itself is not detected as such; the depth limit ends the recursion.
    void Include(const std::string& name) {
        // As deep as the loader includes playlists.
        if (m_depth >= Playlist::MAX_SUB_PLAYLIST_DEPTH || !IsPlainFileName(name)) {
            return;
        }
        auto cached = m_files.find(name);
        if (cached == m_files.end()) {
            JsonLoad load = ReadJsonFile(getZUVMediaDir() + "/playlists/" + name + ".json");
            // A file that cannot be read is kept as a null value, which Sections passes over, so
            // it is not read again.
            cached = m_files.emplace(name, load.ok ? std::move(load.value) : Json::Value()).first;
        }
        ++m_depth;
        // The map keeps the reference valid while nested inclusions add to it.
        Sections(cached->second);
        --m_depth;
    }

    void Check(const std::string& type, const Json::Value& entry) {
        if (type == "sequence" || type == "both") {
            const std::string name = textOf(entry, "sequenceName");
            if (!name.empty() && LocateSequenceFile(name).empty()) {
                found.push_back({ m_position, SequenceFileNotFoundText(name) });
            }
        }
        // Random modes pick from what is there.
        const std::string mode = entry.isMember("fileMode") ? textOf(entry, "fileMode") : "single";
        // A "both" entry can add two problems under the same position.
        if ((type == "media" || type == "both") && mode == "single") {
            const std::string name = textOf(entry, "mediaName");
            if (!name.empty() && LocateMediaFile(name).empty()) {
                found.push_back({ m_position, MediaFileNotFoundText(name) });
            }
        }
    }

    int m_position = 0;
    int m_depth = 0;
    int m_expanded = 0;
    std::map<std::string, Json::Value> m_files;
};

} // namespace

std::vector<MissingPlaylistFile> FindMissingPlaylistFiles(const std::string& name) {
    if (!IsPlainFileName(name)) {
        return {};
    }
    JsonLoad load = ReadJsonFile(getZUVMediaDir() + "/playlists/" + name + ".json");
    if (!load.ok) {
        return {};
    }
    Walk walk;
    walk.Sections(load.value);
    // A member of a local is not moved implicitly; without the move the list would be copied.
    return std::move(walk.found);
}
