/*
 * Supplies the default behaviour that concrete playlist entries build on: three flags (started,
 * playing, finished) form a small state machine, and a derived entry calls these versions to move
 * it. Init stores the configuration and clears the flags, StartPlaying sets the entry running, and
 * FinishPlay, also reached through Stop, ends it. Operations that an entry type does not override
 * report nothing to do: zero lengths, no pause, no branch. GetConfig lays the live state over the
 * stored configuration.
 */
#include "PlaylistEntryBase.h"

#include "Playlist.h"
#include "PlaylistEntryConfig.h"
#include "common.h"
#include "log.h"

PlaylistEntryBase::PlaylistEntryBase(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    m_parentEntry(parentEntry),
    m_playlist(playlist) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBase::PlaylistEntryBase()\n");
}

PlaylistEntryBase::~PlaylistEntryBase() {
}

bool PlaylistEntryBase::Init(Json::Value& config) {
    // isObject is tested first because jsoncpp refuses a key lookup on an array or a plain value.
    // Looking up a missing key on this non-const object adds it as null, so config can come back
    // with extra null members.
    std::string type = config.isObject() && config["type"].isString() ? config["type"].asString() : "";
    LogDebug(VB_PLAYLIST, "PlaylistEntryBase::Init(): '%s'\n", type.c_str());
    if (config.isObject()) {
        // A text is read too ("no" is off); the loader warns of it.
        if (!config["enabled"].isNull()) {
            m_enabled = EntryConfig::enabled(config).value;
        }
        if (config["note"].isString()) {
            m_note = config["note"].asString();
        }
    }
    m_isStarted = 0;
    m_isPlaying = 0;
    m_isFinished = 0;
    m_config = config;
    return true;
}

int PlaylistEntryBase::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBase::StartPlaying()\n");
    // Clearing the finished flag lets an entry play again after an earlier run. There is no
    // CanPlay check here; derived entries such as the branch make it before they call this.
    m_isFinished = 0;
    m_playCount++;
    m_isStarted = 1;
    m_isPlaying = 1;
    if (WillLog(LOG_DEBUG, VB_PLAYLIST)) {
        Dump();
    }
    return 1;
}

int PlaylistEntryBase::IsStarted() {
    return m_isStarted;
}

int PlaylistEntryBase::IsPlaying() {
    return m_isStarted && m_isPlaying;
}

int PlaylistEntryBase::IsFinished() {
    return m_isStarted && !m_isPlaying && m_isFinished;
}

int PlaylistEntryBase::Prep() {
    m_isPrepped = 1;
    return 1;
}

int PlaylistEntryBase::Process() {
    return 1;
}

int PlaylistEntryBase::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBase::Stop()\n");
    FinishPlay();
    return 1;
}

void PlaylistEntryBase::Pause() {
}

int PlaylistEntryBase::IsPaused() {
    return 0;
}

void PlaylistEntryBase::Resume() {
}

int PlaylistEntryBase::HandleSigChild(int pid) {
    (void)pid;
    LogDebug(VB_PLAYLIST, "PlaylistEntryBase::HandleSigChild()\n");
    return 0;
}

void PlaylistEntryBase::Dump() {
    LogDebug(VB_PLAYLIST, "---- Playlist Entry ----\n");
    LogDebug(VB_PLAYLIST, "Entry Type: %s\n", m_type.c_str());
    LogDebug(VB_PLAYLIST, "Entry Note: %s\n", m_note.c_str());
}

Json::Value PlaylistEntryBase::GetConfig() {
    // Before Init the stored value is null, so an empty object stands in. The state is written
    // last and wins over equal keys in the configuration.
    Json::Value result = m_config.isObject() ? m_config : Json::Value(Json::objectValue);
    result["type"] = m_type;
    result["note"] = m_note;
    result["enabled"] = m_enabled;
    result["isStarted"] = m_isStarted;
    result["isPlaying"] = m_isPlaying;
    result["isFinished"] = m_isFinished;
    result["playOnce"] = m_playOnce;
    result["playCount"] = m_playCount;
    result["deprecated"] = m_deprecated;
    return result;
}

Json::Value PlaylistEntryBase::GetMqttStatus() {
    Json::Value result(Json::objectValue);
    result["type"] = m_type;
    result["playOnce"] = m_playOnce;
    return result;
}

std::string PlaylistEntryBase::ReplaceMatches(const std::string& in) {
    LogDebug(VB_PLAYLIST, "In: '%s'\n", in.c_str());
    std::string out = in;
    replaceAll(out, "%t", m_type);
    LogDebug(VB_PLAYLIST, "Out: '%s'\n", out.c_str());
    return out;
}

uint64_t PlaylistEntryBase::GetLengthInMS() {
    return 0;
}

uint64_t PlaylistEntryBase::GetElapsedMS() {
    return 0;
}

int PlaylistEntryBase::GetNextBranchType() {
    return 0;
}

std::string PlaylistEntryBase::GetNextSection() {
    return "";
}

int PlaylistEntryBase::GetNextItem() {
    return 0;
}

std::string PlaylistEntryBase::GetNextData() {
    return "";
}

bool PlaylistEntryBase::CanPlay() {
    if (!m_enabled) {
        LogDebug(VB_PLAYLIST, "%s item disabled\n", m_type.c_str());
        return false;
    }
    return true;
}

void PlaylistEntryBase::FinishPlay() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBase::FinishPlay()\n");
    m_isFinished = 1;
    // IsFinished also needs the started flag, so an entry that is refused before it ever started
    // must be marked started here, or the playlist would not move past it.
    m_isStarted = 1;
    m_isPlaying = 0;
}

std::string PlaylistEntryBase::Describe() const {
    const PlaylistEntryBase* entry = this;
    while (entry->m_parentEntry) {
        entry = entry->m_parentEntry;
    }
    const std::string playlistName = m_playlist ? m_playlist->NameForWarnings() : "";
    // With no playlist name and the place "main entry 2" the text becomes "Playlist, main entry
    // 2".
    std::string text = playlistName.empty() ? "Playlist" : "Playlist " + playlistName;
    if (!entry->m_place.empty()) {
        text += ", " + entry->m_place;
    }
    return text;
}
