#include "PlaylistFileProblems.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include <json/value.h>

#include "Commands.h"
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

bool CommandPlaysNamedPlaylist(const std::string& command) {
    static const char* const COMMANDS[] = { "Start Playlist",
                                            "Toggle Playlist",
                                            "Start Playlist At Item",
                                            "Start Playlist At Random Item",
                                            "Insert Playlist After Current",
                                            "Insert Playlist Immediate",
                                            "Insert Random Item From Playlist" };
    for (const char* c : COMMANDS) {
        if (command == c) {
            return true;
        }
    }
    return false;
}

namespace {

// The playlist of the playlists directory whose name is nearest to name, as
// "did you mean" finds command names; empty when none is near.
std::string nearestPlaylistName(const std::string& name) {
    const size_t allowed = SimilarNameAllowance(name);
    if (allowed == 0) {
        return std::string();
    }
    std::string nearest;
    size_t nearestDistance = allowed + 1;
    std::error_code error;
    for (std::filesystem::directory_iterator it(getZUVMediaDir() + "/playlists", error), end; !error && it != end;
         it.increment(error)) {
        const std::string file = it->path().filename().string();
        if (!endsWith(file, ".json")) {
            continue;
        }
        const std::string playlist = file.substr(0, file.size() - 5);
        const size_t distance = NameDistance(name, playlist, allowed);
        if (distance < nearestDistance || (distance == nearestDistance && playlist < nearest)) {
            nearestDistance = distance;
            nearest = playlist;
        }
    }
    return nearest;
}

} // namespace

std::string PlayableNameProblem(const std::string& name) {
    if (name.empty()) {
        return "no playlist is named";
    }
    const std::string extension = toLowerCopy(GetFileExtension(name));
    const bool sequence = endsWith(name, ".vseq");
    const bool media = !sequence && (IsExtensionAudio(extension) || IsExtensionVideo(extension));
    if (media ? HasParentDirectoryPart(name) : !IsPlainFileName(name)) {
        return "'" + name + "' is not the name of a file in the playlists directory";
    }
    if (sequence) {
        return LocateSequenceFile(name).empty() ? SequenceFileNotFoundText(name) : std::string();
    }
    if (media) {
        return LocateMediaFile(name).empty() ? MediaFileNotFoundText(name) : std::string();
    }
    if (FileExists(PlaylistFilePath(name))) {
        return std::string();
    }
    const std::string problem = "playlist '" + name + "' does not exist";
    if (endsWith(name, ".json") && name.size() > 5) {
        const std::string stem = name.substr(0, name.size() - 5);
        if (FileExists(PlaylistFilePath(stem))) {
            return problem + " (write it without \".json\": \"" + stem + "\")";
        }
    }
    const std::string nearest = nearestPlaylistName(name);
    return nearest.empty() ? problem : problem + " (did you mean \"" + nearest + "\"?)";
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
