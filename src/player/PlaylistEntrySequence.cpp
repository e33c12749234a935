/*
 * Plays one sequence file through the shared sequence player and reports its progress. PreparePlay
 * opens the file at a given frame and takes its duration and step time, StartPlaying sets it
 * going, and Process finishes the entry once no sequence runs. Pause closes the file and keeps
 * only the frame number in m_pausedFrame, where -1 means not paused, so Resume has to open the
 * file again at that frame. m_startTime is moved on resume and while the player is paused, so that
 * the time since it matches the position in the sequence.
 */
#include "PlaylistEntrySequence.h"

#include <algorithm>
#include <memory>

#include "ChannelOutputSetup.h"
#include "Events.h"
#include "PlaylistClock.h"
#include "Sequence.h"
#include "VSEQFile.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"

PlaylistEntrySequence::PlaylistEntrySequence(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntrySequence::PlaylistEntrySequence()\n");
    m_type = "sequence";
}

PlaylistEntrySequence::~PlaylistEntrySequence() {
}

bool PlaylistEntrySequence::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntrySequence::Init()\n");
    if (!config.isObject() || !config["sequenceName"].isString()) {
        LogErr(VB_PLAYLIST, "Missing sequenceName entry\n");
        return false;
    }
    m_sequenceName = config["sequenceName"].asString();
    m_pausedFrame = -1;
    return PlaylistEntryBase::Init(config);
}

// Can be called ahead of StartPlaying, which then skips its own open; Resume calls it with the
// held frame. Duration and step time are taken only after a successful open, so a failure leaves
// their earlier values.
bool PlaylistEntrySequence::PreparePlay(int frame) {
    if (!sequence || !sequence->OpenSequenceFile(m_sequenceName, frame, -1)) {
        LogErr(VB_PLAYLIST, "Error opening sequence %s\n", m_sequenceName.c_str());
        WarnWhyNotOpened();
        return false;
    }
    m_prepared = true;
    m_duration = sequence->seqMSDuration;
    m_frameTime = sequence->GetSequenceStepTime();
    return true;
}

int PlaylistEntrySequence::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntrySequence::StartPlaying()\n");
    if (!CanPlay()) {
        // Makes a later start open the file again and not rely on this preparation.
        m_prepared = false;
        FinishPlay();
        return 0;
    }
    if (!m_prepared) {
        PreparePlay(0); // a failure shows at the next step: no sequence runs
    }
    m_pausedFrame = -1;
    m_damageWarned = false;
    ResetChannelOutputFrameNumber();
    if (sequence) {
        sequence->StartSequence();
    }
    m_startTime = PlaylistClock::NowMS();
    LogDebug(VB_PLAYLIST, "Started Sequence, ID: %s\n", m_sequenceName.c_str());
    Events::Publish("playlist/sequence/status", m_sequenceName);
    // A length below 1 ms is published as an empty text, others in whole seconds: 95500 ms gives
    // 95.
    Events::Publish("playlist/sequence/secondsTotal",
                    m_duration < 1 ? std::string() : std::to_string(m_duration / 1000));
    return PlaylistEntryBase::StartPlaying();
}

void PlaylistEntrySequence::PublishStopped() {
    Events::Publish("playlist/sequence/status", "");
    Events::Publish("playlist/sequence/secondsTotal", "");
}

int PlaylistEntrySequence::Process() {
    if (!sequence || !sequence->IsSequenceRunning()) {
        FinishPlay();
        m_prepared = false;
        PublishStopped();
    } else {
        WarnIfDamaged();
        // With 4000 ms played, for example, each paused step sets the start to 4000 ms ago,
        // however long the pause lasts.
        if (sequence->SequenceIsPaused()) {
            // The entry's clock stands with the show (and moves with its
            // steps): play goes on from the frame held, not from where the
            // time paused would have taken it.
            m_startTime = PlaylistClock::NowMS() - sequence->seqMSElapsed;
        } else if (m_adjustTiming && m_frameTime > 0) {
            // The time since the start divided by the step time is the frame due now: 1000 ms at
            // 25 ms a frame is frame 40. The test above also keeps a step time of 0, as before any
            // successful open, from reaching the division.
            CalculateNewChannelOutputDelayForSequenceFrame((int)((PlaylistClock::NowMS() - m_startTime) / m_frameTime));
        }
    }
    return PlaylistEntryBase::Process();
}

void PlaylistEntrySequence::WarnWhyNotOpened() {
    // The sequence player's own warning names the file alone: this one says
    // which playlist and entry. An open that gave way to another (the file
    // itself is fine) is no fault of the file.
    const std::string path = LocateSequenceFile(m_sequenceName);
    std::string why;
    std::string failure;
    // Three outcomes: no file found, a file that does not open, with the reader's own reason if it
    // gave one, or a file that opens well, which ends the method without a warning.
    if (path.empty()) {
        why = SequenceFileNotFoundText(m_sequenceName);
    } else if (std::unique_ptr<VSEQFile> file(VSEQFile::openVSEQFile(path, failure)); !file) {
        // A file that could not be opened (no descriptor left, say) may be
        // a good one.
        why = path + (failure.empty() ? " is not a sequence file this player can read" : " " + failure);
    } else {
        return;
    }
    const std::string warning = Describe() + ": " + why + "; the entry is skipped";
    LogWarn(VB_PLAYLIST, warning + "\n");
    WarningHolder::AddWarningTimeout(warning, 60);
}

void PlaylistEntrySequence::WarnIfDamaged() {
    // The shared player may hold another entry's file, so damage is looked at only while the open
    // name is this entry's. StartPlaying clears the flag for the next play.
    if (m_damageWarned || !IsOurSequenceOpen()) {
        return;
    }
    const int frame = sequence->FirstDamagedFrame();
    if (frame < 0) {
        return;
    }
    m_damageWarned = true;
    const std::string warning = Describe() + ": sequence " + m_sequenceName + " is damaged at frame " +
                                std::to_string(frame) + "; frames that cannot be read show the last good frame";
    LogWarn(VB_PLAYLIST, warning + "\n");
    WarningHolder::AddWarningTimeout(warning, 60);
}

int PlaylistEntrySequence::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntrySequence::Stop()\n");
    if (sequence) {
        sequence->CloseSequenceFile();
    }
    m_prepared = false;
    PublishStopped();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntrySequence::Pause() {
    if (!sequence) {
        return;
    }
    // Read before the file is closed, while the player's position still belongs to this entry. The
    // division rounds down to a whole frame: 2060 ms at 25 ms a frame is frame 82, so play resumes
    // at 2050 ms. Without a step time it resumes at frame 0.
    m_pausedFrame = m_frameTime > 0 ? sequence->seqMSElapsed / m_frameTime : 0;
    sequence->CloseSequenceFile();
    sequence->SendBlankingData();
    m_prepared = false;
}

int PlaylistEntrySequence::IsPaused() {
    return m_pausedFrame != -1;
}

void PlaylistEntrySequence::Resume() {
    // No frame is held, so there is nothing to return to, and a running sequence is left alone.
    if (m_pausedFrame < 0) {
        return;
    }
    if (PreparePlay(m_pausedFrame) && sequence) {
        sequence->StartSequence();
    }
    // Puts the start back by the time already played, 2050 ms for frame 82 at 25 ms, so the pause
    // itself does not count. This needs the held frame and so must come before it is cleared; the
    // cast makes the product 64-bit.
    m_startTime = PlaylistClock::NowMS() - (int64_t)m_pausedFrame * m_frameTime;
    LogDebug(VB_PLAYLIST, "Started Sequence, ID: %s\n", m_sequenceName.c_str());
    m_pausedFrame = -1;
    Events::Publish("playlist/sequence/status", m_sequenceName);
}

// The player is shared, so its times count as this entry's only while the open file has this name;
// the name is all that is compared.
bool PlaylistEntrySequence::IsOurSequenceOpen() {
    return sequence && sequence->GetSequenceName() == m_sequenceName;
}

uint64_t PlaylistEntrySequence::GetElapsedMS() {
    // After Stop or Pause the player's position no longer speaks for this entry.
    if (!m_prepared || !sequence) {
        return 0;
    }
    int elapsed = sequence->seqMSElapsed;
    return elapsed > 0 ? (uint64_t)elapsed : 0;
}

// The length is known once the file has been opened for play. Before that the file is opened here
// just to read it, and the result is kept in m_duration so that later calls need no file. A file
// that is absent or unreadable gives 0 and is tried again at the next call.
uint64_t PlaylistEntrySequence::GetLengthInMS() {
    if (m_duration > 0) {
        return (uint64_t)m_duration;
    }
    std::string path = getZUVMediaDir() + "/sequences/" + m_sequenceName;
    if (FileExists(path)) {
        std::unique_ptr<VSEQFile> file(VSEQFile::openVSEQFile(path));
        if (file) {
            // 1200 frames at 25 ms give 30000 ms.
            m_duration = (int)((uint64_t)file->getNumFrames() * (uint64_t)file->getStepTime());
        }
    }
    return m_duration > 0 ? (uint64_t)m_duration : 0;
}

void PlaylistEntrySequence::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Sequence Filename: %s\n", m_sequenceName.c_str());
}

Json::Value PlaylistEntrySequence::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["sequenceName"] = m_sequenceName;
    if (IsOurSequenceOpen() || IsPaused()) {
        int elapsed;
        int remaining;
        // Pause has closed the file, so the position is rebuilt from the held frame and the stored
        // length: frame 82 at 25 ms out of 30000 ms is 2050 ms played and 27950 ms left, reported
        // as 2 and 27 seconds.
        if (IsPaused()) {
            elapsed = m_pausedFrame * m_frameTime;
            remaining = m_duration - elapsed;
        } else {
            elapsed = sequence->seqMSElapsed;
            remaining = sequence->seqMSRemaining;
        }
        result["secondsElapsed"] = std::max(elapsed, 0) / 1000;
        result["secondsRemaining"] = std::max(remaining, 0) / 1000;
    }
    return result;
}

// The three time fields are present in every case, as 0 if there is no player, whereas GetConfig
// leaves its time fields out unless the entry is paused or its sequence is open.
Json::Value PlaylistEntrySequence::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    result["sequenceName"] = m_sequenceName;
    int elapsed = 0;
    int remaining = 0;
    int total = 0;
    if (IsPaused()) {
        elapsed = m_pausedFrame * m_frameTime;
        remaining = m_duration - elapsed;
        total = m_duration;
    } else if (sequence) {
        elapsed = sequence->seqMSElapsed;
        remaining = sequence->seqMSRemaining;
        total = sequence->seqMSDuration;
    }
    result["secondsElapsed"] = std::max(elapsed, 0) / 1000;
    result["secondsRemaining"] = std::max(remaining, 0) / 1000;
    result["secondsTotal"] = std::max(total, 0) / 1000;
    return result;
}
