#include "PlaylistFileProblems.h"

#include <cmath>
#include <map>

#include <json/value.h>

#include "JsonFieldReader.h"
#include "Playlist.h"
#include "PlaylistEntryFactory.h"
#include "Sequence.h"
#include "common.h"
#include "mediaoutput.h"
#include "settings.h"

namespace {

std::string PlaylistFilePath(const std::string& name) {
    return getZUVMediaDir() + "/playlists/" + name + ".json";
}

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

// Goes through the entries as the loader expands them, without making any.
class Walk {
public:
    PlaylistEntryProblems found;

    void Sections(const std::string& playlist, const Json::Value& root) {
        if (!root.isObject()) {
            return;
        }
        for (int section = 0; section < 3; section++) {
            Section(playlist, section, root[PLAYLIST_SECTION_KEYS[section]]);
        }
    }

private:
    void Section(const std::string& playlist, int section, const Json::Value& entries) {
        if (!entries.isArray()) {
            return;
        }
        for (Json::ArrayIndex i = 0; i < entries.size(); i++) {
            if (m_expanded++ >= Playlist::MAX_EXPANDED_ENTRIES) {
                return;
            }
            const Json::Value& element = entries[i];
            m_place.steps.push_back({ playlist, section, (int)i });
            const std::string type = element.isObject() ? textOf(element, "type") : "";
            if (type == "playlist") {
                Include(textOf(element, "name"));
            } else if (std::string problem = PlaylistEntryTypeProblem(element); !problem.empty()) {
                found.Add(m_place, problem);
            } else if (isEnabled(element)) {
                Check(type, element);
            }
            m_place.steps.pop_back();
        }
    }

    void Include(const std::string& name) {
        // As deep as the loader includes playlists.
        if (m_depth >= Playlist::MAX_SUB_PLAYLIST_DEPTH || !IsPlainFileName(name)) {
            return;
        }
        auto cached = m_files.find(name);
        if (cached == m_files.end()) {
            const std::string path = PlaylistFilePath(name);
            JsonLoad load = ReadJsonFile(path);
            cached =
                m_files.emplace(name, load.ok ? File{ std::move(load.value), "" } : File{ {}, load.Describe(path) })
                    .first;
        }
        // Said at the entry that includes it: the loader leaves it out there.
        if (!cached->second.problem.empty()) {
            found.Add(m_place, cached->second.problem);
            return;
        }
        for (const std::string& problem : MisnamedSectionProblems(cached->second.root, PlaylistFilePath(name))) {
            found.Add(m_place, problem);
        }
        ++m_depth;
        // The map keeps the reference valid while nested inclusions add to it.
        Sections(name, cached->second.root);
        --m_depth;
    }

    void Check(const std::string& type, const Json::Value& entry) {
        if (type == "sequence" || type == "both") {
            const std::string name = textOf(entry, "sequenceName");
            if (!name.empty() && LocateSequenceFile(name).empty()) {
                found.Add(m_place, SequenceFileNotFoundText(name));
            }
        }
        // Random modes pick from what is there.
        const std::string mode = entry.isMember("fileMode") ? textOf(entry, "fileMode") : "single";
        if ((type == "media" || type == "both") && mode == "single") {
            const std::string name = textOf(entry, "mediaName");
            if (!name.empty() && LocateMediaFile(name).empty()) {
                found.Add(m_place, MediaFileNotFoundText(name));
            }
        }
    }

    // An included playlist's file as read: its object, or why it could not
    // be read.
    struct File {
        Json::Value root;
        std::string problem;
    };

    PlaylistEntryPlace m_place;
    int m_depth = 0;
    int m_expanded = 0;
    std::map<std::string, File> m_files;
};

} // namespace

std::vector<PlaylistEntryProblems::Problem> FindPlaylistFileProblems(const std::string& name) {
    if (!IsPlainFileName(name)) {
        return {};
    }
    const std::string path = PlaylistFilePath(name);
    JsonLoad load = ReadJsonFile(path);
    if (!load.ok) {
        // A playlist that is not there is the scheduler's to say.
        if (load.missing) {
            return {};
        }
        return { { PlaylistEntryPlace(), load.Describe(path) } };
    }
    Walk walk;
    for (const std::string& problem : MisnamedSectionProblems(load.value)) {
        walk.found.Add(PlaylistEntryPlace(), problem);
    }
    walk.Sections(name, load.value);
    return walk.found.Take();
}

std::vector<std::string> MisnamedSectionProblems(const Json::Value& root, const std::string& file) {
    std::vector<std::string> problems;
    for (const MisnamedKey& key :
         MisnamedKeys(root, { PLAYLIST_SECTION_KEYS[0], PLAYLIST_SECTION_KEYS[1], PLAYLIST_SECTION_KEYS[2] })) {
        problems.push_back(key.Text("the entries under it are not played", file));
    }
    return problems;
}

std::vector<std::string> ScheduledPlaylistWarnings(const std::string& name) {
    std::vector<std::string> warnings;
    for (const auto& found : FindPlaylistFileProblems(name)) {
        const std::string place = found.place.Describe();
        warnings.push_back("Scheduled playlist '" + name + "'" + (place.empty() ? "" : ", " + place) + ": " +
                           found.problem);
    }
    return warnings;
}
