/*
 * Plays a sequence together with its media by driving two child entries, one for each half, and
 * reporting them as a single entry. Init builds both from the same JSON; StartPlaying opens the
 * media, prepares the sequence, then starts the sequence before the media. Process steps the
 * halves and ends the entry as soon as either finishes. The sequence is required, while the media
 * may be missing or dropped, so code here must test m_mediaEntry before using it. Apart from Dump,
 * the playback and status calls hold m_entryLock, since DropMedia can delete the media half.
 */
#include "PlaylistEntryBoth.h"

#include <chrono>
#include <thread>

#include "MediaDetails.h"
#include "PlaylistClock.h"
#include "PlaylistEntryMedia.h"
#include "PlaylistEntrySequence.h"
#include "SyncSink.h"
#include "Warnings.h"
#include "log.h"

PlaylistEntryBoth::PlaylistEntryBoth(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBoth::PlaylistEntryBoth()\n");
    m_type = "both";
}

// Defined here, where both child classes are complete, because the header just forward-declares
// them and unique_ptr needs the full type to delete them.
PlaylistEntryBoth::~PlaylistEntryBoth() {
}

bool PlaylistEntryBoth::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryBoth::Init()\n");
    m_sequenceEntry = std::make_unique<PlaylistEntrySequence>(m_playlist, this);
    m_mediaEntry = std::make_unique<PlaylistEntryMedia>(m_playlist, this);
    // A media half refused here leaves m_mediaProblem empty, so later starts play the sequence
    // without a warning. A refused sequence below fails the whole entry.
    if (!m_mediaEntry->Init(config)) {
        m_mediaEntry.reset(); // plays the sequence alone
    } else {
        m_mediaName = m_mediaEntry->GetMediaName();
    }
    m_sequenceEntry->m_adjustTiming = false;
    if (!m_sequenceEntry->Init(config)) {
        return false;
    }
    m_sequenceName = m_sequenceEntry->GetSequenceName();
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryBoth::StartPlaying() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    LogDebug(VB_PLAYLIST, "PlaylistEntryBoth::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    int64_t openTime = 0;
    if (m_mediaEntry) {
        if (m_mediaEntry->PreparePlay()) {
            // A zero openTime means that no media was opened, which also skips the multisync wait
            // below.
            openTime = PlaylistClock::NowMS();
        } else {
            DropMedia(m_mediaEntry->GetFailure());
        }
    } else if (!m_mediaProblem.empty()) {
        WarnNoMedia();
    }
    if (!m_mediaEntry) {
        LogDebug(VB_PLAYLIST, "Skipping media playlist entry, likely blacklisted audio: %s\n", m_mediaName.c_str());
    }

    if (!m_sequenceEntry->PreparePlay(0)) {
        LogDebug(VB_PLAYLIST, "Problems starting sequence: %s\n", m_sequenceName.c_str());
    }

    if (openTime && TheSyncSink().isMultiSyncEnabled()) {
        // Waits out what is left of the media's start delay, counted from the moment it was
        // opened, less 2 ms. With a delay of 100 ms and 30 ms already spent preparing the
        // sequence, the wait is 68 ms; a slow preparation makes it negative and there is no sleep.
        int64_t wait = PlaylistEntryMedia::m_openStartDelay - (PlaylistClock::NowMS() - openTime) - 2;
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }

    if (!m_sequenceEntry->StartPlaying()) {
        LogDebug(VB_PLAYLIST, "Could not start sequence: %s\n", m_sequenceName.c_str());
        // The media was already opened above, so it has to be stopped when the sequence cannot
        // run.
        if (m_mediaEntry) {
            m_mediaEntry->Stop();
        }
        FinishPlay();
        return 0;
    }
    if (m_mediaEntry && !m_mediaEntry->StartPlaying()) {
        // Media that opens but will not play (a missing or broken file)
        // is treated like media that cannot be opened: the sequence plays
        // on alone rather than the whole entry being skipped.
        LogDebug(VB_PLAYLIST, "Could not start media: %s\n", m_mediaName.c_str());
        DropMedia(m_mediaEntry->GetFailure());
    }
    return PlaylistEntryBase::StartPlaying();
}

void PlaylistEntryBoth::DropMedia(const std::string& why) {
    // The text is copied before the reset because why may refer to a string inside the media
    // entry. The fallback likewise needs m_mediaName before it is cleared.
    m_mediaProblem = why.empty() ? "media file " + m_mediaName + " could not be played" : why;
    m_mediaEntry.reset();
    m_mediaName.clear();
    // The tags of whatever played before are not this entry's.
    MediaDetails::INSTANCE.Clear();
    WarnNoMedia();
}

void PlaylistEntryBoth::WarnNoMedia() {
    const std::string warning =
        Describe() + ": " + m_mediaProblem + "; sequence " + m_sequenceName + " plays without it";
    LogWarn(VB_PLAYLIST, warning + "\n");
    WarningHolder::AddWarningTimeout(warning, 60);
}

int PlaylistEntryBoth::Process() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    LogExcess(VB_PLAYLIST, "PlaylistEntryBoth::Process()\n");
    if (m_mediaEntry) {
        m_mediaEntry->Process();
    }
    m_sequenceEntry->Process();
    // Whichever half ends first stops the other: 180 s of media over a 200 s sequence cuts the
    // sequence after 180 s.
    if (m_mediaEntry && m_mediaEntry->IsFinished()) {
        FinishPlay();
        m_sequenceEntry->Stop();
    }
    if (m_sequenceEntry->IsFinished()) {
        FinishPlay();
        if (m_mediaEntry) {
            m_mediaEntry->Stop();
        }
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryBoth::Stop() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    LogDebug(VB_PLAYLIST, "PlaylistEntryBoth::Stop()\n");
    if (m_mediaEntry) {
        m_mediaEntry->Stop();
    }
    m_sequenceEntry->Stop();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryBoth::Pause() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    if (m_mediaEntry) {
        m_mediaEntry->Pause();
    }
    m_sequenceEntry->Pause();
}

int PlaylistEntryBoth::IsPaused() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    return m_mediaEntry ? m_mediaEntry->IsPaused() : m_sequenceEntry->IsPaused();
}

void PlaylistEntryBoth::Resume() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    if (m_mediaEntry) {
        m_mediaEntry->Resume();
    }
    m_sequenceEntry->Resume();
}

uint64_t PlaylistEntryBoth::GetElapsedMS() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    return m_mediaEntry ? m_mediaEntry->GetElapsedMS() : m_sequenceEntry->GetElapsedMS();
}

uint64_t PlaylistEntryBoth::GetLengthInMS() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    uint64_t sequenceLength = m_sequenceEntry->GetLengthInMS();
    if (!m_mediaEntry) {
        return sequenceLength;
    }
    uint64_t mediaLength = m_mediaEntry->GetLengthInMS();
    // Gives the shorter of the two, as Process ends the entry there: media of 180000 ms and a
    // sequence of 200000 ms give 180000. A media length of 0 means unknown, and the sequence
    // decides.
    if (mediaLength == 0 || mediaLength >= sequenceLength) {
        return sequenceLength;
    }
    return mediaLength;
}

void PlaylistEntryBoth::Dump() {
    PlaylistEntryBase::Dump();
    if (m_mediaEntry) {
        m_mediaEntry->Dump();
    }
    m_sequenceEntry->Dump();
}

Json::Value PlaylistEntryBoth::GetConfig() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["media"] = m_mediaEntry ? m_mediaEntry->GetConfig() : m_sequenceEntry->GetConfig();
    result["sequence"] = m_sequenceEntry->GetConfig();
    return result;
}

Json::Value PlaylistEntryBoth::GetMqttStatus() {
    std::lock_guard<std::recursive_mutex> lock(m_entryLock);
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    if (m_mediaEntry) {
        uint64_t length = m_mediaEntry->GetLengthInMS();
        uint64_t elapsed = m_mediaEntry->GetElapsedMS();
        // The lengths are unsigned, so an elapsed time past the length is held at 0 instead of
        // wrapping to a huge number.
        result["secondsRemaining"] = (Json::UInt64)((length > elapsed ? length - elapsed : 0) / 1000);
        result["secondsTotal"] = (Json::UInt64)(length / 1000);
        result["secondsElapsed"] = (Json::UInt64)(elapsed / 1000);
        result["mediaName"] = m_mediaName;
    }
    Json::Value seq = m_sequenceEntry->GetMqttStatus();
    // Copied last, so the sequence's seconds replace those set from the media. A key the sequence
    // does not report becomes null.
    for (const char* key : { "sequenceName", "secondsRemaining", "secondsTotal", "secondsElapsed" }) {
        result[key] = seq[key];
    }
    result["mediaTitle"] = MediaDetails::INSTANCE.title;
    result["mediaArtist"] = MediaDetails::INSTANCE.artist;
    return result;
}
