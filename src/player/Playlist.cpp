// Playlist files: loading by name, from a JSON object, with inclusions;
// reloading when the file changed; shuffling; media file look-up.
#include "Playlist.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <tuple>

#include "Events.h"
#include "FileWarnings.h"
#include "LenientInt.h"
#include "Player.h"
#include "PlaylistEntryBase.h"
#include "PlaylistEntryBranch.h"
#include "PlaylistEntryConfig.h"
#include "PlaylistEntryFactory.h"
#include "PlaylistFileProblems.h"
#include "VSEQFile.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "mediaoutput.h"
#include "settings.h"

// Turns a playlist name into the three filled sections of a Playlist. The name becomes a JSON
// object, read from the playlists directory or built on the spot for a single sequence or media
// file, and goes through Load(root), which empties the old state, expands inclusions recursively,
// numbers the entries and then checks the branches. Counters, the inclusion cache and the
// collected problems belong to one load and rely on the shared mutex held throughout. m_filename
// must be set before LoadJSON runs, since it marks which file's modification time is kept.
// ReloadPlaylist takes the same path but carries over the running loop state.
Playlist* playlist = nullptr;

namespace {

// Accepts the loose types found in playlist files: true gives 1, 2.9 is cut to 2, and a string
// goes through LenientInt. A missing key reads as null and gives the fallback, as does a root that
// is no object.
int jsonInt(const Json::Value& root, const char* key, int fallback = 0) {
    if (!root.isObject()) {
        return fallback;
    }
    const Json::Value& v = root[key];
    if (v.isBool()) {
        return v.asBool() ? 1 : 0;
    }
    if (v.isNumeric()) {
        double d = v.asDouble();
        // Checked before the cast, because converting a double outside the range of int is
        // undefined behaviour in C++.
        if (d > 2147483647.0 || d < -2147483648.0) {
            return fallback;
        }
        return (int)d;
    }
    if (v.isString()) {
        return LenientInt(v.asString());
    }
    return fallback;
}

// An audio or video file name (the extension compared in lower case).
bool IsMediaFileName(const std::string& name) {
    std::string ext = toLowerCopy(GetFileExtension(name));
    return IsExtensionAudio(ext) || IsExtensionVideo(ext);
}

// ctime_r needs a buffer of at least 26 bytes and ends its text with a newline, so the result
// carries one already.
std::string mtimeText(time_t t) {
    char buf[64] = { 0 };
    ctime_r(&t, buf);
    return buf;
}

// Gives 0 when the file cannot be examined. FileHasBeenModified then sees nothing newer than the
// recorded time, so a deleted file does not set off a reload.
time_t fileMTime(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mtime;
}

// A mistake found while loading: for the log and, a while, the warnings.
void warnLoad(const std::string& warning) {
    LogWarn(VB_PLAYLIST, "%s\n", warning.c_str());
    WarningHolder::AddWarningTimeout(warning, 60);
}

} // namespace

// One mutex for all playlists, so parent and child lock the same thing. It has to be recursive:
// LoadNamed holds it while calling Load(root), which takes it again and calls Cleanup, which takes
// it a third time.
std::recursive_mutex& Playlist::Mutex() {
    // Never destroyed: playlists still queued for deletion may go at exit.
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

Playlist::Playlist(Playlist* parent) : m_parent(parent), m_playlistMutex(Mutex()) {
    LogDebug(VB_PLAYLIST, "Playlist::Playlist()\n");
    SetIdle(false);
    SetRepeat(0);
}

Playlist::~Playlist() {
    // No step of a playlist being deleted is running: free the entries now.
    ClearSections(false);
    Cleanup();
}

// Loading by name through here announces the name as an event. ReloadPlaylist goes straight to
// LoadJSON and Load(root), so a reload announces nothing.
int Playlist::Load(const std::string& name) {
    return LoadNamed(name, true);
}

// Returns 0 only for an empty name. A missing, unreadable or refused playlist still ends in
// Load(root) with a null root, which drops the old entries and returns 1; the reason is left in
// m_startRefusal and NothingLoaded tells that there is nothing to play.
int Playlist::LoadNamed(const std::string& name, bool publish) {
    const std::string n = name;
    LogDebug(VB_PLAYLIST, "Playlist::Load(" + LogExcerpt(n) + ")\n");
    if (n.empty()) {
        LogErr(VB_PLAYLIST, "Playlist::Load() called with empty filename\n");
        return 0;
    }
    if (publish) {
        Events::Publish("playlist/name/status", n);
    }

    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    // Named as the playlist's warnings name it; what the playlists it
    // includes raise counts too.
    FileWarnings reading("Playlist " + LogExcerpt(n));
    Json::Value root;
    // Names come from the API, MQTT and the socket: one that would leave its
    // directory is answered as a missing playlist and nothing is read.
    const bool media = !endsWith(n, ".vseq") && IsMediaFileName(n);
    if (media ? HasParentDirectoryPart(n) : !IsPlainFileName(n)) {
        refuseName(n);
        // With no file name left, FileHasBeenModified answers false and ReloadPlaylist gives up,
        // so the refused name is not tried again later.
        m_filename.clear();
        m_startRefusal = { 400, "'" + LogExcerpt(n) + "' is not the name of a file in the playlists directory" };
        return Load(root);
    }
    if (endsWith(n, ".vseq")) {
        m_filename = getZUVMediaDir() + "/sequences/" + n;
        root["name"] = n;
        root["repeat"] = 0;
        root["loopCount"] = 0;

        std::string mediaName;
        // When the sequence cannot be opened here, mediaName stays empty and the entry below is
        // made for the sequence alone.
        std::unique_ptr<VSEQFile> file(VSEQFile::openVSEQFile(m_filename));
        if (file) {
            for (const auto& header : file->getVariableHeaders()) {
                if (header.code[0] != 'm' || header.code[1] != 'f') {
                    continue;
                }
                std::string text = header.text();
                size_t slash = text.find_last_of('/');
                if (slash == std::string::npos) {
                    slash = text.find_last_of('\\');
                }
                // Only the last path component is looked up, since the header may hold a path from
                // another machine. A slash is tried first and a backslash only when there is none:
                // "/home/x/a.mp3" and "C:\music\a.mp3" both give "a.mp3".
                std::string wanted = slash == std::string::npos ? text : text.substr(slash + 1);
                mediaName = sanitizeMediaName(wanted);
                if (mediaName.empty()) {
                    std::string warning =
                        "vseq \"" + n + "\" lists a media file of \"" + wanted + "\" but it can not be found";
                    LogWarn(VB_PLAYLIST, warning + "\n");
                    WarningHolder::AddWarningTimeout(warning, 60);
                }
            }
        }
        Json::Value entry;
        // Media found on this system makes a "both" entry that plays it with the sequence.
        // Otherwise the sequence plays without media; the warning above has already told of a file
        // that is listed but absent.
        if (!mediaName.empty()) {
            entry["type"] = "both";
            entry["mediaName"] = mediaName;
            entry["enabled"] = 1;
            entry["playOnce"] = 0;
            entry["sequenceName"] = n;
            entry["videoOut"] = "--Default--";
            LogDebug(VB_PLAYLIST, "Generated an on-the-fly playlist for %s/%s\n", LogExcerpt(n).c_str(),
                     LogExcerpt(mediaName).c_str());
        } else {
            entry["type"] = "sequence";
            entry["enabled"] = 1;
            entry["playOnce"] = 0;
            entry["sequenceName"] = n;
            entry["videoOut"] = "--Default--";
            LogDebug(VB_PLAYLIST, "Generated an on-the-fly playlist for %s\n", LogExcerpt(n).c_str());
        }
        root["mainPlaylist"].append(entry);
    } else if (IsMediaFileName(n)) {
        // The extension picks the directory. IsMediaFileName has already established audio or
        // video, so whatever is not audio is looked for under videos.
        bool audio = IsExtensionAudio(toLowerCopy(GetFileExtension(n)));
        m_filename = getZUVMediaDir() + (audio ? "/music/" : "/videos/") + n;
        root["name"] = n;
        root["repeat"] = 0;
        root["loopCount"] = 0;
        Json::Value entry;
        entry["type"] = "media";
        entry["mediaName"] = n;
        entry["enabled"] = 1;
        entry["playOnce"] = 0;
        entry["videoOut"] = "--Default--";
        root["mainPlaylist"].append(entry);
        LogDebug(VB_PLAYLIST, "Generated an on-the-fly playlist for %s\n", LogExcerpt(n).c_str());
    } else {
        m_filename = getZUVMediaDir() + "/playlists/" + n + ".json";
        root = LoadJSON(m_filename);
        for (const std::string& problem : MisnamedSectionProblems(root)) {
            warnLoad("Playlist " + LogExcerpt(n) + ": " + problem);
        }
        // LoadJSON gives null for a missing file as well as for an unreadable one, so the file's
        // existence decides between 404 and 400. m_unreadable was filled by that same call because
        // its path equals m_filename.
        if (root.isNull()) {
            const std::string why = m_unreadable.empty() ? "is not valid JSON" : m_unreadable;
            m_startRefusal = FileExists(m_filename)
                                 ? PlaylistStartRefusal{ 400, "Playlist " + LogExcerpt(n) + " could not be read: " +
                                                                  LogExcerpt(m_filename) + " " + why }
                                 : PlaylistStartRefusal{ 404, "Playlist " + LogExcerpt(n) + " does not exist" };
        }
    }
    return Load(root);
}

// Exchanges the loaded playlist with a saved one, so a second call with the same object puts the
// first state back. m_startRefusal and m_unreadable are not exchanged: the reason a load failed
// survives going back to the old entries.
void Playlist::SwapLoaded(LoadedState& other) {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    Section* const sections[] = { &m_leadIn, &m_mainPlaylist, &m_leadOut };
    // m_currentSection points at a member of this object and would be wrong in a saved state, so
    // it travels as an index: 0 lead-in, 1 main, 2 lead-out, -1 none. If main is current here and
    // the other state holds -1, m_currentSection becomes null and the other state gets 1.
    int current = -1;
    for (int i = 0; i < 3; i++) {
        if (m_currentSection == sections[i]) {
            current = i;
        }
    }
    std::swap(m_filename, other.filename);
    std::swap(m_fileTime, other.fileTime);
    std::swap(m_name, other.name);
    std::swap(m_desc, other.desc);
    std::swap(m_repeat, other.repeat);
    std::swap(m_loopCount, other.loopCount);
    std::swap(m_random, other.random);
    std::swap(m_startTime, other.startTime);
    std::swap(m_playlistInfo, other.playlistInfo);
    std::swap(m_currentSectionName, other.currentSectionName);
    std::swap(m_sectionPosition, other.sectionPosition);
    std::swap(m_startPosition, other.startPosition);
    m_leadIn.swap(other.leadIn);
    m_mainPlaylist.swap(other.mainPlaylist);
    m_leadOut.swap(other.leadOut);
    m_currentSection = other.currentSection >= 0 ? sections[other.currentSection] : nullptr;
    other.currentSection = current;
}

// True after a failed load and equally for a readable file whose sections yield no entries; Load
// returns 1 in both cases and cannot tell them from a good load.
bool Playlist::NothingLoaded() const noexcept {
    return m_leadIn.empty() && m_mainPlaylist.empty() && m_leadOut.empty();
}

// Raises the same first warning and log line as LoadJSON does for a file that is not there, so a
// refused name looks no different in them. Keep the two texts alike.
void Playlist::refuseName(const std::string& name) {
    const std::string path = getZUVMediaDir() + "/playlists/" + name + ".json";
    WarningHolder::AddWarningTimeout("Could not load playlist " + LogExcerpt(path), 30);
    LogErr(VB_PLAYLIST, "Error loading " + LogExcerpt(path) + "\n");
}

// Returns null on failure. It serves the playlist's own file and the included ones, but only a
// path equal to m_filename updates m_unreadable and m_fileTime; a change to some other included
// file therefore does not count as a modification.
Json::Value Playlist::LoadJSON(const std::string& path) {
    const std::string p = path;
    LogDebug(VB_PLAYLIST, "Playlist::LoadJSON(" + LogExcerpt(p) + ")\n");
    if (p.empty()) {
        LogErr(VB_PLAYLIST, "Playlist::LoadJSON() called with empty filename\n");
        return Json::Value();
    }
    JsonLoad load = ReadJsonFile(p);
    if (p == m_filename) {
        m_unreadable = load.unreadable;
    }
    if (!load.ok) {
        WarningHolder::AddWarningTimeout("Could not load playlist " + LogExcerpt(p), 30);
        // A missing file gets just the general warning; a file that exists but cannot be used gets
        // a second one saying why.
        if (!load.missing) {
            WarningHolder::AddWarningTimeout(load.Describe(LogExcerpt(p)), 30);
        }
        LogErr(VB_PLAYLIST, "Error loading " + LogExcerpt(p) + "\n");
        return Json::Value();
    }
    Json::Value root = std::move(load.value);
    if (p == m_filename) {
        // Recorded only after a successful read. A failed read keeps the old time, so a newer file
        // still counts as modified and the next ReloadIfNeeded tries it again.
        m_fileTime = fileMTime(p);
        LogDebug(VB_PLAYLIST, "Playlist Last Modified: %s\n", mtimeText(m_fileTime).c_str());
    }
    return root;
}

// The root is not const because reading "name", "desc" and "playlistInfo" with [] adds a null
// member to the caller's object where one is missing. The sections are tested with isMember first
// and are not added that way.
int Playlist::Load(Json::Value& root) {
    LogDebug(VB_PLAYLIST, "Playlist::Load(JSON)\n");
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    // The loaders below only append, so the old entries have to go first. Cleanup leaves
    // m_filename and m_fileTime alone, which the warnings and later reloads need.
    Cleanup();
    if (!root.isObject()) {
        // A file that is no JSON object loads as an empty playlist.
        m_playlistInfo = Json::Value();
        m_random = 0;
        return 1;
    }
    if (root["name"].isString()) {
        m_name = root["name"].asString();
    }
    if (root["desc"].isString()) {
        m_desc = root["desc"].asString();
    }
    m_repeat = jsonInt(root, "repeat");
    m_loopCount = jsonInt(root, "loopCount");
    // These start afresh once per load, not per section, so the entry limit and the once-only
    // reports apply to the playlist as a whole.
    m_subPlaylistDepth = 0;
    m_expandedEntries = 0;
    m_refusedInclusions.clear();
    m_inclusionLoops = InclusionLoops();
    m_loadPlace.steps.clear();
    m_loadedPlaces.clear();
    m_loadProblems = PlaylistEntryProblems();
    m_playlistInfo = root["playlistInfo"];

    if (root.isMember("leadIn")) {
        LogDebug(VB_PLAYLIST, "Loading LeadIn:\n");
        LoadJSONIntoPlaylist(m_leadIn, root["leadIn"]);
    }
    if (root.isMember("mainPlaylist")) {
        LogDebug(VB_PLAYLIST, "Loading MainPlaylist:\n");
        LoadJSONIntoPlaylist(m_mainPlaylist, root["mainPlaylist"]);
    }
    if (root.isMember("leadOut")) {
        LogDebug(VB_PLAYLIST, "Loading LeadOut:\n");
        LoadJSONIntoPlaylist(m_leadOut, root["leadOut"]);
    }

    // The cache lives for one load only, so the next one reads the included files again and sees
    // their changes.
    m_includedFiles.clear();

    // Positions run on across the sections: with 2 lead-in and 3 main entries, main has 2 to 4 and
    // the lead-out starts at 5. Skipped elements and inclusions use no number, so a position can
    // differ from the index in the file.
    int position = 0;
    for (Section* s : { &m_leadIn, &m_mainPlaylist, &m_leadOut }) {
        for (auto& e : *s) {
            e->SetPosition(position++);
        }
    }

    PlaceLoadedEntries();
    RefuseBranchesOntoThemselves();

    m_random = jsonInt(root, "random");
    m_sectionPosition = 0;
    m_currentSection = nullptr;
    if (WillLog(LOG_DEBUG, VB_PLAYLIST)) {
        Dump();
    }
    return 1;
}

// Runs once all sections are filled, as a target may lie in any of them. The true and false sides
// are judged separately, so a branch can lose one jump and keep the other.
void Playlist::RefuseBranchesOntoThemselves() {
    for (Section* section : { &m_leadIn, &m_mainPlaylist, &m_leadOut }) {
        for (size_t i = 0; i < section->size(); i++) {
            auto* branch = dynamic_cast<PlaylistEntryBranch*>((*section)[i].get());
            if (!branch) {
                continue;
            }
            for (bool side : { true, false }) {
                const PlaylistEntryBranch::Branch& b = branch->GetBranch(side);
                if (b.type != PlaylistEntryBranch::NEXT_INDEX && b.type != PlaylistEntryBranch::NEXT_OFFSET) {
                    continue;
                }
                const BranchLanding to = ResolveBranch(section, (int)i, b.type, b.section, b.item);
                // Both must match, since indexes count within a section: a branch at index 3 of
                // main that lands on index 3 of the lead-out is a proper jump.
                if (to.section != section || to.index != (int)i) {
                    continue;
                }
                branch->RefuseJump(side);
                std::string what = branch->Describe();
                if (!branch->GetNote().empty()) {
                    what += " ('" + branch->GetNote() + "')";
                }
                const std::string warning = what + ": the branch jumps onto itself on its " +
                                            (side ? "true" : "false") + " branch; it goes on to the next entry instead";
                LogWarn(VB_PLAYLIST, warning + "\n");
                WarningHolder::AddWarningTimeout(warning, 60);
            }
        }
    }
}

int Playlist::LoadJSONIntoPlaylist(Section& section, const Json::Value& entries) {
    // The playlist's own entries: each goes into the section it is in.
    const int fileSection = &section == &m_leadIn ? 0 : &section == &m_leadOut ? 2 : 1;
    LoadEntries(section, NameForWarnings(), fileSection, entries);
    return 1;
}

// Included playlists are flattened: the entries of their three sections go into the one section
// being filled here, whichever section they had in their own file. fileSection and file only
// record where an entry came from. Anything but an array is passed over.
void Playlist::LoadEntries(Section& section, const std::string& file, int fileSection, const Json::Value& entries) {
    if (!entries.isArray()) {
        return;
    }
    for (Json::ArrayIndex i = 0; i < entries.size(); i++) {
        if (m_expandedEntries >= MAX_EXPANDED_ENTRIES) {
            // The count goes one past the limit so that the warning comes once. With a limit of 3,
            // the fourth element finds 3, warns and leaves 4; later calls find 4 and return
            // silently. Inclusions and skipped elements count too.
            if (m_expandedEntries++ == MAX_EXPANDED_ENTRIES) {
                std::string warning = "Playlist " + (m_name.empty() ? m_filename : m_name) + " expands to more than " +
                                      std::to_string(MAX_EXPANDED_ENTRIES) + " entries; the rest is left out";
                LogWarn(VB_PLAYLIST, warning + "\n");
                WarningHolder::AddWarningTimeout(warning, 60);
            }
            return;
        }
        m_expandedEntries++;
        const Json::Value& element = entries[i];
        // Paired with the pop_back at the end of the loop body. A continue or return added in
        // between would leave a stale step and give every later entry a wrong place.
        m_loadPlace.steps.push_back({ file, fileSection, (int)i });
        const bool inclusion =
            element.isObject() && element["type"].isString() && element["type"].asString() == "playlist";
        const EntryConfig::Enabled enabled = inclusion ? EntryConfig::enabled(element) : EntryConfig::Enabled();
        if (inclusion && !enabled.problem.empty()) {
            m_loadProblems.Add(m_loadPlace, enabled.problem);
        }
        if (inclusion && enabled.value == 0) {
            // Switched off: it includes nothing, and so closes no loop and
            // goes no deeper.
        } else if (inclusion) {
            std::string name = element["name"].isString() ? element["name"].asString() : "";
            const std::string nameProblem = InclusionNameProblem(element);
            // Named once, where it closes first; the loader follows it as
            // deep as any inclusion.
            const InclusionLoops::Check loop =
                nameProblem.empty() ? m_inclusionLoops.Including(m_loadPlace, name) : InclusionLoops::Check();
            if (!loop.problem.empty()) {
                m_loadProblems.Add(m_loadPlace, loop.problem);
            }
            // Raised before the test and lowered again on each path below. With a maximum of 5, a
            // playlist holding one entry and an inclusion of itself yields that entry six times,
            // once at the top and once per level, and the sixth inclusion is refused.
            m_subPlaylistDepth++;
            if (m_subPlaylistDepth > MAX_SUB_PLAYLIST_DEPTH) {
                // insert reports whether the name is new, so each refused name is logged once per
                // load however many paths lead to it.
                if (m_refusedInclusions.insert(name).second) {
                    LogErr(VB_PLAYLIST,
                           "Error, recursive playlist.  Sub-playlist depth exceeded 5 trying to include '%s'\n",
                           LogExcerpt(name).c_str());
                }
                // An inclusion that closes a loop or has a bad name gets no complaint about depth,
                // which would hide the real cause.
                if (!loop.closes && nameProblem.empty()) {
                    m_loadProblems.Add(m_loadPlace, TooDeepInclusionProblem(m_loadPlace, name));
                }
            } else if (!nameProblem.empty()) {
                m_loadProblems.Add(m_loadPlace, nameProblem);
            } else if (!IsPlainFileName(name)) {
                refuseName(name);
            } else {
                std::string path = getZUVMediaDir() + "/playlists/" + name + ".json";
                auto cached = m_includedFiles.find(path);
                if (cached == m_includedFiles.end()) {
                    // A failed read is cached as null as well, so a broken file included ten times
                    // is read and warned about once.
                    cached = m_includedFiles.emplace(path, LoadJSON(path)).first;
                    for (const std::string& problem : MisnamedSectionProblems(cached->second, path)) {
                        warnLoad("Playlist " + NameForWarnings() + ", " + m_loadPlace.Describe() + ": " + problem);
                    }
                }
                // The map keeps this reference valid while the nested
                // loads below add to it.
                const Json::Value& sub = cached->second;
                if (sub.isObject()) {
                    for (int key = 0; key < 3; key++) {
                        if (sub.isMember(PLAYLIST_SECTION_KEYS[key])) {
                            LoadEntries(section, name, key, sub[PLAYLIST_SECTION_KEYS[key]]);
                        }
                    }
                }
            }
            m_subPlaylistDepth--;
        } else {
            // A bad type is reported and its entry skipped, without going into its keys. With a
            // good type the keys are checked even when no entry was made.
            const std::string problem = PlaylistEntryTypeProblem(element);
            std::unique_ptr<PlaylistEntryBase> entry = LoadPlaylistEntry(element);
            if (entry) {
                // The raw pointer must be taken before the move below empties the unique_ptr. It
                // stays good because the section owns the entry until PlaceLoadedEntries has used
                // the list and cleared it.
                m_loadedPlaces.emplace_back(entry.get(), m_loadPlace);
                section.push_back(std::move(entry));
            } else if (!problem.empty()) {
                m_loadProblems.Add(m_loadPlace, problem + "; the entry is skipped");
            }
            // Each says what becomes of the entry.
            if (problem.empty()) {
                for (const std::string& keyProblem : PlaylistEntryKeyProblems(element)) {
                    m_loadProblems.Add(m_loadPlace, keyProblem);
                }
            }
        }
        m_loadPlace.steps.pop_back();
    }
}

// One element of a file can be loaded several times along different inclusion paths. Its copies
// share one description, that of the shortest path: an entry reached in two steps and again in
// three is described by the two. On a tie the first one loaded wins. Afterwards the problems
// gathered during the load are logged and raised.
void Playlist::PlaceLoadedEntries() {
    using Key = std::tuple<std::string, int, int>;
    auto keyOf = [](const PlaylistEntryPlace& place) {
        const PlaylistEntryPlace::Step& s = place.steps.back();
        return Key(s.playlist, s.section, s.index);
    };
    // Points into m_loadedPlaces, so that list may be cleared only after the texts are made and
    // handed out.
    std::map<Key, const PlaylistEntryPlace*> shortest;
    for (const auto& [entry, place] : m_loadedPlaces) {
        const PlaylistEntryPlace*& best = shortest[keyOf(place)];
        if (!best || place.steps.size() < best->steps.size()) {
            best = &place;
        }
    }
    std::map<Key, std::string> texts;
    for (const auto& [key, place] : shortest) {
        texts[key] = place->Describe();
    }
    for (const auto& [entry, place] : m_loadedPlaces) {
        entry->SetPlace(texts[keyOf(place)]);
    }
    m_loadedPlaces.clear();

    const std::string name = NameForWarnings();
    for (const auto& found : m_loadProblems.List()) {
        const std::string warning =
            (name.empty() ? "Playlist" : "Playlist " + name) + ", " + found.place.Describe() + ": " + found.problem;
        LogWarn(VB_PLAYLIST, warning + "\n");
        WarningHolder::AddWarningTimeout(warning, 60);
    }
    m_loadProblems = PlaylistEntryProblems();
}

// Prefers the file's name to the "name" inside it: ".../playlists/evening.json" gives "evening".
// Without a .json file, m_name is used, then the bare file name. With no slash, npos + 1 wraps to
// 0 and the whole string is kept.
std::string Playlist::NameForWarnings() const {
    std::string base = m_filename.substr(m_filename.find_last_of('/') + 1);
    if (endsWith(base, ".json")) {
        return base.substr(0, base.size() - 5);
    }
    return m_name.empty() ? base : m_name;
}

int Playlist::Cleanup() {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    ClearSections(true);
    m_name.clear();
    m_desc.clear();
    m_currentSectionName = "New";
    m_repeat = 0;
    m_loopCount = 0;
    m_startTime = 0;
    m_sectionPosition = 0;
    m_startPosition = 0;
    m_currentSection = nullptr;
    return 1;
}

// Sequences and media files have a generated playlist with no JSON file behind it, so they are
// never reloaded. For the rest only a strictly newer time counts: loaded at 1000, a file time of
// 1005 reloads, while 1000 or 0 does not.
bool Playlist::FileHasBeenModified() {
    if (m_filename.empty() || endsWith(m_filename, ".vseq") || IsMediaFileName(m_filename)) {
        return false;
    }
    time_t t = fileMTime(m_filename);
    LogDebug(VB_PLAYLIST, "Playlist Last Modified: %s\n", mtimeText(t).c_str());
    return t > m_fileTime;
}

void Playlist::ReloadIfNeeded() {
    if (FileHasBeenModified()) {
        LogDebug(VB_PLAYLIST, "Playlist .json file has been modified, reloading playlist\n");
        if (!ReloadPlaylist()) {
            LogErr(VB_PLAYLIST, "Error reloading playlist, continuing with existing copy.");
        }
    }
}

bool Playlist::ReloadPlaylist() {
    LogDebug(VB_PLAYLIST, "Playlist::ReloadPlaylist()\n");
    if (m_filename.empty()) {
        LogErr(VB_PLAYLIST, "Playlist::ReloadPlaylist() called but m_filename is empty\n");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    // A file caught half-written, or no longer valid, must not wipe the
    // entries that are playing: keep them and report the failure.
    Json::Value root = LoadJSON(m_filename);
    if (!root.isObject()) {
        return false;
    }
    // Load resets these through Cleanup and takes repeat from the file. They are put back
    // afterwards so the run under way keeps its loop count, start time and the repeat it was
    // started with, even if the file now says otherwise.
    int repeat = m_repeat;
    int loopCount = m_loopCount;
    uint64_t startTime = m_startTime;
    Load(root);
    // Load has just read m_random, so the edited file decides whether to shuffle.
    if (m_random > 0) {
        RandomizeMainPlaylist();
    }
    m_repeat = repeat;
    m_loopCount = loopCount;
    m_startTime = startTime;
    // Play goes on from the first main entry, whichever section was current before, so the lead-in
    // is not played again.
    m_sectionPosition = 0;
    m_currentSectionName = "MainPlaylist";
    m_currentSection = &m_mainPlaylist;
    return true;
}

void Playlist::RandomizeMainPlaylist() {
    if (m_random == 0 || m_mainPlaylist.empty()) {
        return;
    }
    // Used only for comparison. It still identifies the entry after the moves, since moving a
    // unique_ptr leaves the object where it is.
    PlaylistEntryBase* lastBefore = m_mainPlaylist.back().get();
    Section work = std::move(m_mainPlaylist);
    m_mainPlaylist.clear();
    // Draws entries at random until one is left, which is then appended. Since at least two remain
    // inside the loop, a first draw other than lastBefore exists and the retry comes to an end.
    // From A, B, C the new order can start with A or B but not C.
    while (work.size() > 1) {
        size_t i = (size_t)rand() % work.size();
        // The entry played last must not come straight round again.
        if (m_mainPlaylist.empty() && work[i].get() == lastBefore) {
            continue;
        }
        m_mainPlaylist.push_back(std::move(work[i]));
        // Removes the slot the move left empty; otherwise a null entry could be drawn later.
        work.erase(work.begin() + (long)i);
    }
    m_mainPlaylist.push_back(std::move(work.back()));
}

// Returns the name under which the file exists, or an empty string. The result has no directory,
// so the caller does not learn whether it was found under music or videos.
std::string sanitizeMediaName(const std::string& name) {
    LogDebug(VB_PLAYLIST, "Searching for Media File (%s)\n", LogExcerpt(name).c_str());
    // Letters, digits, blanks and -_~,;[](). stay; the name may come from
    // another system, so a plain scan rather than an expression.
    std::string cleaned;
    for (char ch : name) {
        const bool letterOrDigit = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        // strchr also matches the terminating null, so '\0' is ruled out first. Bytes outside
        // ASCII are dropped: "Song#1é.mp3" becomes "Song1.mp3".
        if (letterOrDigit || (ch != '\0' && strchr(" \t\n\v\f\r-_~,;[]().", ch) != nullptr)) {
            cleaned += ch;
        }
    }
    struct Candidate {
        const char* dir;
        const std::string* name;
        const char* message;
    };
    const Candidate candidates[] = {
        { "/music/", &name, "SanitizeMedia: Checking Raw Music (%s)\n" },
        { "/music/", &cleaned, "SanitizeMedia: Checking Cleaned Music (%s)\n" },
        { "/videos/", &name, "SanitizeMedia: Checking Raw Video (%s)\n" },
        { "/videos/", &cleaned, "SanitizeMedia: Checking Clean Video (%s)\n" },
    };
    // The order is the preference: music before videos, and in each the name as given before the
    // cleaned one.
    for (const auto& c : candidates) {
        std::string path = getZUVMediaDir() + c.dir + *c.name;
        LogDebug(VB_PLAYLIST, c.message, LogExcerpt(path).c_str());
        // An empty name, possible when cleaning removes every character, would make the path the
        // directory itself.
        if (!c.name->empty() && FileExists(path)) {
            return *c.name;
        }
    }
    LogWarn(VB_PLAYLIST, "SanitizeMedia: Unable to find Media: (%s)\n", LogExcerpt(name).c_str());
    return "";
}
