/*
 * Starts a named effect when the entry's turn comes. Init insists on effectName and fills the
 * other fields from optional keys. StartPlaying finishes the entry at once when the effect does
 * not start; otherwise the first Process finishes it. m_effectID links the calls: it holds a
 * number after StartPlaying only when blocking is set, and Stop reads it.
 */
#include "PlaylistEntryEffect.h"

#include "PlaylistEntryConfig.h"
#include "effects.h"
#include "log.h"

PlaylistEntryEffect::PlaylistEntryEffect(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryEffect::PlaylistEntryEffect()\n");
    m_type = "effect";
}

PlaylistEntryEffect::~PlaylistEntryEffect() {
}

bool PlaylistEntryEffect::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryEffect::Init()\n");
    auto name = EntryConfig::text(config, "effectName");
    if (!name) {
        LogDebug(VB_PLAYLIST, "Missing effectName entry\n");
        return false;
    }
    m_effectName = *name;
    struct {
        const char* key;
        int* field;
    } optional[] = { { "startChannel", &m_startChannel }, { "repeat", &m_repeat }, { "blocking", &m_blocking } };
    for (auto& o : optional) {
        // An absent, unreadable or zero value leaves the field as it is, which is 0 from the
        // start. A boolean works too: "repeat": true is stored as 1.
        if (int v = EntryConfig::integer(config, o.key).value_or(0)) {
            *o.field = v;
        }
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryEffect::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryEffect::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    m_effectID = StartEffect(m_effectName, m_startChannel, m_repeat, false);
    // -1 means no effect, both as the sign of a failed start and as the resting value of
    // m_effectID.
    if (m_effectID == -1) {
        FinishPlay();
        return 0;
    }
    // A non-blocking entry gives up the number at once, so Stop finds nothing to act on and just
    // returns 1.
    if (!m_blocking) {
        m_effectID = -1;
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryEffect::Process() {
    FinishPlay();
    if (m_blocking) {
        m_effectID = -1;
        return PlaylistEntryBase::Process();
    }
    return 1;
}

int PlaylistEntryEffect::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryEffect::Stop()\n");
    if (m_isPlaying && m_effectID != -1) {
        return PlaylistEntryBase::Stop();
    }
    return 1;
}

void PlaylistEntryEffect::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Effect Name  : %s\n", m_effectName.c_str());
    LogDebug(VB_PLAYLIST, "Start Channel: %d\n", m_startChannel);
    LogDebug(VB_PLAYLIST, "Repeat       : %d\n", m_repeat);
    LogDebug(VB_PLAYLIST, "Blocking     : %d\n", m_blocking);
}

Json::Value PlaylistEntryEffect::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["effectName"] = m_effectName;
    result["startChannel"] = m_startChannel;
    result["repeat"] = m_repeat;
    result["blocking"] = m_blocking;
    return result;
}
