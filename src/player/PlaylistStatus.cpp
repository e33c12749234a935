// Status documents of a playlist and the position queries.
#include "Playlist.h"

#include <algorithm>

#include "PlaylistClock.h"
#include "PlaylistEntryBase.h"
#include "PlaylistEntryBoth.h"
#include "PlaylistEntryDynamic.h"
#include "PlaylistEntryMedia.h"
#include "PlaylistEntryScript.h"
#include "PlaylistEntrySequence.h"
#include "Sequence.h"
#include "common.h"
#include "log.h"

namespace {

// Strips directories and a ".json" ending: "shows/evening.json" becomes "evening". Both slash
// kinds count as separators, and a name with another ending keeps it.
std::string baseName(const std::string& name) {
    std::string base = name;
    size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) {
        base = base.substr(slash + 1);
    }
    if (endsWith(base, ".json")) {
        base = base.substr(0, base.find_last_of('.'));
    }
    return base;
}

// Remaining time of an entry; an entry that overran its length has none
// left rather than a huge unsigned value.
uint64_t remainingMS(uint64_t length, uint64_t elapsed) {
    return length > elapsed ? length - elapsed : 0;
}

} // namespace

// While idle, the members can still hold the last playlist's values, so the idle test blanks them
// one by one. GetSize and GetCurrentEntry test for idle again because they are also called on
// their own.
void Playlist::GetInfo(Json::Value& result) {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    bool idle = m_currentState == "idle";
    result["currentState"] = idle ? std::string("idle") : m_currentState;
    result["name"] = idle ? std::string() : m_name;
    result["desc"] = idle ? std::string() : m_desc;
    result["repeat"] = idle ? 0 : m_repeat;
    result["loop"] = idle ? 0 : m_loop;
    result["loopCount"] = idle ? 0 : m_loopCount;
    result["random"] = idle ? 0 : m_random;
    result["blankBetweenSequences"] = idle ? 0 : m_blankBetweenSequences;
    result["blankBetweenIterations"] = idle ? 0 : m_blankBetweenIterations;
    result["blankAtEnd"] = idle ? 0 : m_blankAtEnd;
    result["size"] = idle ? 0 : GetSize();
    result["currentEntry"] = idle ? Json::Value() : GetCurrentEntry();
}

Json::Value Playlist::GetInfo() {
    Json::Value result(Json::objectValue);
    GetInfo(result);
    return result;
}

// Extends the GetInfo document with the entries of the sections that have some, and keeps a copy
// in m_configJSON. The section lists are written while idle too, although GetInfo then reports
// size 0.
Json::Value Playlist::GetConfig() {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    // GetInfo locks m_playlistMutex a second time on this thread; that works only because the
    // mutex is recursive.
    Json::Value result = GetInfo();
    struct {
        const char* key;
        Section* section;
    } sections[] = { { "leadIn", &m_leadIn }, { "mainPlaylist", &m_mainPlaylist }, { "leadOut", &m_leadOut } };
    for (auto& s : sections) {
        if (s.section->empty()) {
            continue;
        }
        Json::Value list(Json::arrayValue);
        for (auto& e : *s.section) {
            list.append(e->GetConfig());
        }
        result[s.key] = list;
    }
    m_configTime = PlaylistClock::NowSeconds();
    result["configTime"] = (Json::Int64)m_configTime;
    // GetInfo wrote 0 here if the playlist is idle; the configuration must carry the real setting,
    // so it is overwritten.
    result["random"] = m_random;
    result["playlistInfo"] = m_playlistInfo;
    m_configJSON = result;
    return result;
}

std::string Playlist::GetConfigStr() {
    return SaveJsonToString(GetConfig());
}

// activePlaylists stays an empty list when idle or when there is no current entry; otherwise it
// holds this one playlist with its current entry as the only item.
Json::Value Playlist::GetMqttStatusJSON() {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    Json::Value result(Json::objectValue);
    result["status"] = m_currentState;
    Json::Value active(Json::arrayValue);
    PlaylistEntryBase* e = m_currentState == "idle" ? nullptr : CurrentEntry();
    if (e) {
        Json::Value pl(Json::objectValue);
        pl["name"] = m_name;
        pl["repeat"] = m_repeat;
        pl["description"] = m_desc;
        Json::Value items(Json::arrayValue);
        items.append(e->GetMqttStatus());
        pl["currentItems"] = items;
        active.append(pl);
    }
    result["activePlaylists"] = active;
    return result;
}

// Fills the caller's document in place, so keys it does not write survive. With nothing playing it
// writes placeholder values and returns; otherwise names and times come from the current entry,
// chosen by its concrete type.
void Playlist::GetCurrentStatus(Json::Value& result) {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    Json::Value current(Json::objectValue);
    PlaylistEntryBase* e = m_currentState == "idle" ? nullptr : CurrentEntry();
    if (!e) {
        result["repeat_mode"] = "0";
        current["description"] = "";
        current["playlist"] = "";
        current["count"] = "0";
        current["index"] = "0";
        current["type"] = "";
        result["current_playlist"] = current;
        result["current_sequence"] = "";
        result["current_song"] = "";
        result["seconds_played"] = "0";
        result["seconds_remaining"] = "0";
        result["time_elapsed"] = "00:00";
        result["time_remaining"] = "00:00";
        return;
    }

    // A dynamic entry is reported by the fetched entry that plays in its
    // place; between fetches by itself.
    if (auto* dynamic = dynamic_cast<PlaylistEntryDynamic*>(e)) {
        if (PlaylistEntryBase* fetched = dynamic->GetCurrentEntry()) {
            e = fetched;
        }
    }

    // Seconds are cut off, not rounded, and played and remaining are cut separately. With a length
    // of 10000 ms and 3500 ms elapsed, 3 seconds are played and 6 remain, one short of 10.
    uint64_t elapsed = e->GetElapsedMS();
    uint64_t played = elapsed / 1000;
    uint64_t remaining = remainingMS(e->GetLengthInMS(), elapsed) / 1000;
    std::string sequenceName;
    std::string songName;
    if (auto* media = dynamic_cast<PlaylistEntryMedia*>(e)) {
        songName = media->GetMediaName();
    } else if (auto* both = dynamic_cast<PlaylistEntryBoth*>(e)) {
        sequenceName = both->GetSequenceName();
        songName = both->GetMediaName();
    } else if (auto* script = dynamic_cast<PlaylistEntryScript*>(e)) {
        // The document has no key for scripts, so a script's name goes out as current_sequence.
        sequenceName = script->GetScriptName();
    } else if (auto* seq = dynamic_cast<PlaylistEntrySequence*>(e)) {
        sequenceName = seq->GetSequenceName();
        // For a sequence entry the running Sequence's own counters replace the entry's times. They
        // are signed, so negative values are raised to 0 first; cast directly to unsigned, -1
        // would become an enormous time.
        if (sequence) {
            played = (uint64_t)std::max(0, sequence->seqMSElapsed.load()) / 1000;
            remaining = (uint64_t)std::max(0, sequence->seqMSRemaining.load()) / 1000;
        }
    }

    result["repeat_mode"] = m_repeat;
    current["description"] = m_desc;
    // Only the bare name is shown here, whereas GetInfo and GetMqttStatusJSON send m_name
    // unchanged.
    current["playlist"] = baseName(m_name);
    current["count"] = std::to_string(GetSize());
    current["index"] = std::to_string(GetPosition());
    current["type"] = e->GetType();
    result["current_playlist"] = current;
    result["current_sequence"] = sequenceName;
    result["current_song"] = songName;
    result["seconds_played"] = std::to_string(played);
    result["seconds_elapsed"] = std::to_string(played);
    result["seconds_remaining"] = std::to_string(remaining);
    result["time_elapsed"] = secondsToTime((int)played);
    result["time_remaining"] = secondsToTime((int)remaining);
    // Only a nested playlist gets breadcrumbs; they run from the outermost playlist down to the
    // direct parent and leave out this one.
    if (m_parent) {
        std::vector<std::string> names;
        GetParentPlaylistNames(names);
        Json::Value crumbs(Json::arrayValue);
        for (const auto& n : names) {
            crumbs.append(n);
        }
        result["breadcrumbs"] = crumbs;
    }
}

void Playlist::Dump() {
    LogDebug(VB_PLAYLIST, "Playlist: %s\n", m_name.c_str());
    LogDebug(VB_PLAYLIST, "  Description      : %s\n", m_desc.c_str());
    LogDebug(VB_PLAYLIST, "  Repeat           : %d\n", m_repeat);
    LogDebug(VB_PLAYLIST, "  Loop Count       : %d\n", m_loopCount);
    LogDebug(VB_PLAYLIST, "  Current Section  : %s\n", m_currentSectionName.c_str());
    LogDebug(VB_PLAYLIST, "  Section Position : %d\n", m_sectionPosition);
    struct {
        Section* section;
        const char* heading;
        const char* none;
    } sections[] = {
        { &m_leadIn, "  Lead In:\n", "  Lead In          : (No Lead In)\n" },
        { &m_mainPlaylist, "  Main Playlist:\n", "  Main Playlist    : (No Main Playlist)\n" },
        { &m_leadOut, "  Lead Out:\n", "  Lead Out         : (No Lead Out)\n" },
    };
    // Sections are logged in playing order; an empty one gets its single "none" line, and the
    // entries of the others log themselves under the heading.
    for (auto& s : sections) {
        if (s.section->empty()) {
            LogDebug(VB_PLAYLIST, "%s", s.none);
            continue;
        }
        LogDebug(VB_PLAYLIST, "%s", s.heading);
        for (auto& e : *s.section) {
            e->Dump();
        }
    }
}

// Counts from 1 across all three sections, so 0 is free to mean idle or an unknown section name.
// With two lead-in entries, the first main entry (m_sectionPosition 0) is 0 + 2 + 1 = 3.
int Playlist::GetPosition() {
    if (m_currentState == "idle") {
        return 0;
    }
    if (m_currentSectionName == "LeadIn") {
        return m_sectionPosition + 1;
    }
    if (m_currentSectionName == "MainPlaylist") {
        return m_sectionPosition + (int)m_leadIn.size() + 1;
    }
    if (m_currentSectionName == "LeadOut") {
        return m_sectionPosition + (int)m_leadIn.size() + (int)m_mainPlaylist.size() + 1;
    }
    return 0;
}

// Reports 0 while idle even if entries are loaded, which matches GetPosition.
int Playlist::GetSize() {
    if (m_currentState == "idle") {
        return 0;
    }
    return (int)(m_leadIn.size() + m_mainPlaylist.size() + m_leadOut.size());
}

Json::Value Playlist::GetCurrentEntry() {
    if (m_currentState == "idle") {
        return Json::Value();
    }
    PlaylistEntryBase* e = CurrentEntry();
    return e ? e->GetConfig() : Json::Value();
}

// Returns the time from the start of the playlist, counting entries already passed at their full
// length. With a 10 s lead-in and a 30 s first main entry, 5 s into the second main entry gives
// 45000, with posms 5000. When idle or outside a valid section it returns 0 with position -1.
uint64_t Playlist::GetCurrentPosInMS(int& position, uint64_t& posms) {
    position = -1;
    posms = 0;
    // SectionValid must be tested before m_currentSection is dereferenced and indexed below.
    if (m_currentState == "idle" || !SectionValid()) {
        return 0;
    }
    uint64_t total = 0;
    if (m_currentSection == &m_mainPlaylist || m_currentSection == &m_leadOut) {
        for (auto& e : m_leadIn) {
            total += e->GetLengthInMS();
        }
    }
    if (m_currentSection == &m_leadOut) {
        for (auto& e : m_mainPlaylist) {
            total += e->GetLengthInMS();
        }
    }
    for (int i = 0; i < m_sectionPosition; i++) {
        total += (*m_currentSection)[i]->GetLengthInMS();
    }
    PlaylistEntryBase* e = CurrentEntry();
    posms = e->GetElapsedMS();
    position = e->GetPosition();
    return total + posms;
}

uint64_t Playlist::GetCurrentPosInMS() {
    int position;
    uint64_t posms;
    return GetCurrentPosInMS(position, posms);
}

// Adds up the lengths of the entries ahead of the one with this position. An unknown position
// yields the length of the whole playlist. The state is not consulted, so it also answers while
// idle.
uint64_t Playlist::GetPosStartInMS(int position) {
    uint64_t total = 0;
    for (Section* s : { &m_leadIn, &m_mainPlaylist, &m_leadOut }) {
        for (auto& e : *s) {
            if (e->GetPosition() == position) {
                return total;
            }
            total += e->GetLengthInMS();
        }
    }
    return total;
}

// The reverse of GetPosStartInMS: ms goes in as a time in the playlist and comes out as the time
// within the entry found. With entries of 10 s and 30 s, 15000 finds the second and leaves 5000;
// exactly 10000 finds the second at 0. Past the end it returns -1 and sets ms to 0.
int Playlist::FindPosForMS(uint64_t& ms) {
    for (Section* s : { &m_leadIn, &m_mainPlaylist, &m_leadOut }) {
        for (auto& e : *s) {
            uint64_t len = e->GetLengthInMS();
            // An entry without length covers no moment, so it is not a possible result.
            if (len == 0) {
                continue;
            }
            if (ms < len) {
                return e->GetPosition();
            }
            ms -= len;
        }
    }
    ms = 0;
    return -1;
}

// Sets only the names the entry type has. For other types, or when no entry has the position, the
// caller's strings keep their content, so they should be cleared beforehand.
void Playlist::GetFilenamesForPos(int position, std::string& sequenceName, std::string& mediaName) {
    for (Section* s : { &m_leadIn, &m_mainPlaylist, &m_leadOut }) {
        for (auto& entry : *s) {
            if (entry->GetPosition() != position) {
                continue;
            }
            PlaylistEntryBase* e = entry.get();
            if (auto* seq = dynamic_cast<PlaylistEntrySequence*>(e)) {
                sequenceName = seq->GetSequenceName();
            } else if (auto* media = dynamic_cast<PlaylistEntryMedia*>(e)) {
                mediaName = media->GetMediaName();
            } else if (auto* both = dynamic_cast<PlaylistEntryBoth*>(e)) {
                sequenceName = both->GetSequenceName();
                mediaName = both->GetMediaName();
            }
            return;
        }
    }
}

void Playlist::GetParentPlaylistNames(std::vector<std::string>& names) {
    if (!m_parent) {
        return;
    }
    // Recursing before adding the parent puts the outermost name first: for A containing B
    // containing this playlist, names gains A, then B.
    m_parent->GetParentPlaylistNames(names);
    names.push_back(m_parent->m_name);
}
