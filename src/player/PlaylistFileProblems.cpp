#include "PlaylistFileProblems.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <system_error>

#include <json/value.h>

#include "Commands.h"
#include "JsonFieldReader.h"
#include "Playlist.h"
#include "PlaylistEntryConfig.h"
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

// "enabled" as the entries read it.
bool isEnabled(const Json::Value& entry) {
    return EntryConfig::enabled(entry).value != 0;
}

// The keys that name what an entry plays, checked for each type; the
// entries refuse to load without them unless `without` says otherwise.
struct NameKey {
    const char* type;
    const char* key;
    // What becomes of the entry without the key.
    const char* without;
    // Taken as text when it is a number too.
    bool numbersToo;
    // An empty text is refused too.
    bool emptyRefused;
    // Only a media file named one by one ("fileMode" "single") needs it.
    bool singleFileOnly;
    // Without it the entry plays on as it may, as files mean it to: said
    // only when a key a little off it was written instead.
    bool onlyWhenWrittenOff;
};

constexpr const char* SKIPPED = "the entry is skipped";

const NameKey NAME_KEYS[] = {
    { "sequence", "sequenceName", SKIPPED, false, false, false, false },
    { "both", "sequenceName", SKIPPED, false, false, false, false },
    { "both", "mediaName", "the sequence plays without its media", false, false, true, true },
    { "media", "mediaName", SKIPPED, false, false, true, false },
    { "image", "modelName", SKIPPED, true, true, false, false },
    { "image", "imagePath", SKIPPED, true, false, false, false },
    { "script", "scriptName", SKIPPED, true, false, false, false },
    { "url", "url", "it has no URL and requests nothing", true, false, false, false },
    { "effect", "effectName", SKIPPED, true, false, false, false },
};

// Keys the entries read that lie near a name key: none of them is one
// written off.
constexpr std::string_view ENTRY_KEYS[] = { "type",        "enabled",   "note",      "sequenceName", "mediaName",
                                            "mediaPrefix", "modelName", "imagePath", "scriptName",   "scriptArgs",
                                            "effectName",  "url",       "name",      "playlist" };

// Letter case, blanks, "-" and "_" aside.
std::string folded(std::string_view name) {
    std::string f;
    for (char c : name) {
        if (c != ' ' && c != '-' && c != '_') {
            f += (char)std::tolower((unsigned char)c);
        }
    }
    return f;
}

// The member of the entry written for a key it lacks: one a letter or two
// off it (as output entries find them), or else one that is the key in
// other letter case or spacing, the beginning of it ("sequence" for
// "sequenceName") or that begins or ends with it ("playlistName" for
// "name"), of four letters at least. Empty when there is none.
std::string writtenFor(const Json::Value& entry, std::string_view key) {
    std::string member = MisspeltMember(entry, key, ENTRY_KEYS);
    if (!member.empty() || !entry.isObject() || JsonMember(entry, key)) {
        return member;
    }
    const std::string k = folded(key);
    for (const std::string& name : entry.getMemberNames()) {
        if (std::find(std::begin(ENTRY_KEYS), std::end(ENTRY_KEYS), name) != std::end(ENTRY_KEYS)) {
            continue;
        }
        const std::string f = folded(name);
        const bool shorter = f.size() >= 4 && f.size() < k.size() && k.compare(0, f.size(), f) == 0;
        const bool longer = k.size() >= 4 && f.size() > k.size() &&
                            (f.compare(0, k.size(), k) == 0 || f.compare(f.size() - k.size(), k.size(), k) == 0);
        if (f == k || shorter || longer) {
            return name;
        }
    }
    return std::string();
}

// Why the key does not name what the entry plays; empty when it does.
std::string nameKeyProblem(const Json::Value& entry, const char* key, bool numbersToo, bool emptyRefused,
                           bool onlyWhenWrittenOff) {
    const Json::Value* v = JsonMember(entry, key);
    if (!v) {
        const std::string written = writtenFor(entry, key);
        if (!written.empty()) {
            return "unknown key \"" + LogExcerpt(written) + "\" (did you mean \"" + key + "\"?)";
        }
        return onlyWhenWrittenOff ? std::string() : std::string("no \"") + key + "\"";
    }
    if (onlyWhenWrittenOff) {
        return std::string();
    }
    if (!(v->isString() || (numbersToo && v->isNumeric()))) {
        return std::string("\"") + key + "\" is not a text";
    }
    if (emptyRefused && JsonValueText(*v).empty()) {
        return std::string("\"") + key + "\" is empty";
    }
    return std::string();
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
                const EntryConfig::Enabled enabled = EntryConfig::enabled(element);
                if (!enabled.problem.empty()) {
                    found.Add(m_place, enabled.problem);
                }
                // One switched off includes nothing, as the loader leaves it out.
                if (enabled.value != 0) {
                    Include(element);
                }
            } else if (std::string problem = PlaylistEntryTypeProblem(element); !problem.empty()) {
                found.Add(m_place, problem);
            } else {
                for (const std::string& keyProblem : PlaylistEntryKeyProblems(element)) {
                    found.Add(m_place, keyProblem);
                }
                if (isEnabled(element)) {
                    Check(type, element);
                }
            }
            m_place.steps.pop_back();
        }
    }

    void Include(const Json::Value& inclusion) {
        if (std::string problem = InclusionNameProblem(inclusion); !problem.empty()) {
            found.Add(m_place, problem);
            return;
        }
        const std::string name = textOf(inclusion, "name");
        // A loop is named once; what it repeats was read on the way in.
        const InclusionLoops::Check loop = m_loops.Including(m_place, name);
        if (loop.closes) {
            if (!loop.problem.empty()) {
                found.Add(m_place, loop.problem);
            }
            return;
        }
        // As deep as the loader includes playlists.
        if (m_depth >= Playlist::MAX_SUB_PLAYLIST_DEPTH) {
            found.Add(m_place, TooDeepInclusionProblem(m_place, name));
            return;
        }
        if (!IsPlainFileName(name)) {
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
    InclusionLoops m_loops;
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

std::vector<std::string> PlaylistEntryKeyProblems(const Json::Value& entry) {
    std::vector<std::string> problems;
    if (!entry.isObject()) {
        return problems;
    }
    const EntryConfig::Enabled enabled = EntryConfig::enabled(entry);
    if (!enabled.problem.empty()) {
        problems.push_back(enabled.problem);
    }
    // An entry that is off plays nothing, whatever else it lacks.
    if (enabled.value == 0) {
        return problems;
    }
    const std::string type = textOf(entry, "type");
    // As the media entry reads its mode.
    const bool singleFile = !entry["fileMode"].isString() || entry["fileMode"].asString() == "single";
    for (const NameKey& k : NAME_KEYS) {
        if (type != k.type || (k.singleFileOnly && !singleFile)) {
            continue;
        }
        const std::string problem = nameKeyProblem(entry, k.key, k.numbersToo, k.emptyRefused, k.onlyWhenWrittenOff);
        if (!problem.empty()) {
            problems.push_back(problem + "; " + k.without);
        }
    }
    return problems;
}

std::string InclusionNameProblem(const Json::Value& inclusion) {
    const std::string problem = nameKeyProblem(inclusion, "name", false, true, false);
    return problem.empty() ? problem : problem + "; nothing is included";
}

InclusionLoops::Check InclusionLoops::Including(const PlaylistEntryPlace& place, const std::string& name) {
    Check check;
    const auto& steps = place.steps;
    auto first = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.playlist == name; });
    if (first == steps.end()) {
        return check;
    }
    check.closes = true;
    std::vector<std::string> loop;
    for (auto s = first; s != steps.end(); ++s) {
        loop.push_back(s->playlist);
    }
    if (!m_named.insert(std::set<std::string>(loop.begin(), loop.end())).second) {
        return check;
    }
    const std::string depth = std::to_string(Playlist::MAX_SUB_PLAYLIST_DEPTH);
    if (loop.size() == 1) {
        check.problem = "'" + LogExcerpt(name) + "' includes itself, a loop: inclusions are followed " + depth +
                        " deep, then left out; remove this inclusion";
        return check;
    }
    std::string text = "'" + LogExcerpt(loop[0]) + "' includes '" + LogExcerpt(loop[1]) + "'";
    for (size_t i = 2; i < loop.size(); i++) {
        text += ", which includes '" + LogExcerpt(loop[i]) + "'";
    }
    check.problem = text + ", which includes '" + LogExcerpt(name) + "' again, a loop: inclusions are followed " +
                    depth + " deep, then left out; remove one of these inclusions";
    return check;
}

std::string TooDeepInclusionProblem(const PlaylistEntryPlace& place, const std::string& name) {
    return "'" + LogExcerpt(name) + "' would be included " + std::to_string(place.steps.size()) +
           " deep, and inclusions are followed " + std::to_string(Playlist::MAX_SUB_PLAYLIST_DEPTH) +
           " deep at most: it is left out";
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
