/*
 * Plays one media file through an output object that is created when the file is opened and
 * destroyed when it ends, stops or pauses. PreparePlay chooses the file, opens the output and
 * announces it; StartPlaying starts that output, preparing first if nothing is open; Process
 * drives it and ends the entry once it no longer plays. m_mediaOutputLock guards the output
 * pointer, and code that closes the output moves the pointer out under the lock and does the slow
 * work after releasing it. Progress comes from the global mediaOutputStatus; a pause keeps a copy
 * of it plus a position in milliseconds, and Resume opens the media again from there.
 */
#include "PlaylistEntryMedia.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ChannelOutputSetup.h"
#include "Events.h"
#include "MediaDetails.h"
#include "MediaOutputBase.h"
#include "PlaybackListener.h"
#include "Playlist.h"
#include "PlaylistClock.h"
#include "SyncSink.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "mediaoutput.h"
#include "settings.h"

int PlaylistEntryMedia::m_openStartDelay = -1;

namespace {

// Both ways between the shared status record (atomics) and a plain copy.
template <class To, class From>
void copyStatus(To& to, const From& from) {
    // Each field is read and written on its own, so a copy taken while the live record is being
    // updated can mix old and new values. A field added to PausedMediaStatus must be added here
    // too, or a pause will lose it.
    to.status = from.status;
    to.secondsElapsed = from.secondsElapsed;
    to.subSecondsElapsed = from.subSecondsElapsed;
    to.secondsRemaining = from.secondsRemaining;
    to.subSecondsRemaining = from.subSecondsRemaining;
    to.minutesTotal = from.minutesTotal;
    to.secondsTotal = from.secondsTotal;
    to.mediaSeconds = from.mediaSeconds;
}

} // namespace

PlaylistEntryMedia::PlaylistEntryMedia(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry),
    m_randomSeed((unsigned int)time(nullptr)) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::PlaylistEntryMedia()\n");
    m_type = "media";
    // -1 means the setting has not been read yet. The value is static, so later entries use what
    // the first one read.
    if (m_openStartDelay == -1) {
        m_openStartDelay = getSettingInt("openStartDelay", 0);
    }
}

PlaylistEntryMedia::~PlaylistEntryMedia() {
}

bool PlaylistEntryMedia::SyncSending() {
    return TheSyncSink().isMultiSyncEnabled();
}

bool PlaylistEntryMedia::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::Init()\n");
    if (!config.isObject()) {
        return false;
    }
    if (config["fileMode"].isString()) {
        m_fileMode = config["fileMode"].asString();
    }
    if (m_fileMode == "randomAudio" || m_fileMode == "randomVideo") {
        if (config["mediaPrefix"].isString()) {
            m_mediaPrefix = config["mediaPrefix"].asString();
        }
        GetFileList();
        if (m_files.empty()) {
            LogErr(VB_PLAYLIST, "Error, no files found when trying to play random file in %s mode\n",
                   m_fileMode.c_str());
            return false;
        }
        // This pick gives the entry a file name before it plays. PreparePlay draws again in the
        // random modes, so it is not necessarily the file that will be heard.
        m_mediaFile = GetNextRandomFile();
    } else if (m_fileMode == "single") {
        if (!config["mediaName"].isString()) {
            LogErr(VB_PLAYLIST, "Missing mediaName entry\n");
            return false;
        }
        m_mediaFile = config["mediaName"].asString();
    } else {
        // No directory belongs to an unknown mode.
        LogErr(VB_PLAYLIST, "Unknown media fileMode %s\n", m_fileMode.c_str());
        return false;
    }
    if (config["videoOut"].isString()) {
        m_videoOut = config["videoOut"].asString();
    }
    // -1 means not paused. Zero can't serve for that, since media can be paused at its very
    // beginning.
    m_pausedPosition = -1;
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryMedia::GetFileList() {
    m_files.clear();
    std::string dir = getZUVMediaDir() + (m_fileMode == "randomVideo" ? "/videos" : "/music");
    std::error_code ec;
    namespace fs = std::filesystem;
    // The walk goes through subdirectories too. An error from opening or advancing ends it and
    // keeps the files found so far. An error from is_regular_file only skips that entry, because
    // the increment sets ec afresh before the loop condition looks at it.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // Only files can be played; a directory picked at random would
        // leave the entry with nothing to open.
        if (!it->is_regular_file(ec)) {
            continue;
        }
        if (!m_mediaPrefix.empty()) {
            // The prefix is compared with the bare file name, without directory and extension:
            // "Intro" matches music/old/Intro-01.mp3 through its stem "Intro-01".
            if (!startsWith(it->path().stem().string(), m_mediaPrefix)) {
                continue;
            }
            LogDebug(VB_PLAYLIST, "match: %s\n", it->path().string().c_str());
        }
        m_files.push_back(it->path().string());
    }
    LogDebug(VB_PLAYLIST, "%d files in %s directory\n", (int)m_files.size(), dir.c_str());
    return (int)m_files.size();
}

std::string PlaylistEntryMedia::GetNextRandomFile() {
    // The list holds the files not yet drawn in this round and is read from disk again only when
    // it has run out. With three files, three calls return each of them once and the fourth call
    // starts a new round, which also picks up files added meanwhile.
    if (m_files.empty()) {
        GetFileList();
    }
    if (m_files.empty()) {
        LogWarn(VB_PLAYLIST, "No files found in GetNextRandomFile()\n");
        return "";
    }
    // The modulo needs a list that is not empty, which the check above ensures. rand_r keeps its
    // state in m_randomSeed, so each entry has its own sequence of picks.
    size_t i = (size_t)rand_r(&m_randomSeed) % m_files.size();
    std::string file = m_files[i];
    m_files.erase(m_files.begin() + (long)i);
    LogDebug(VB_PLAYLIST, "GetNextRandomFile() = %s\n", file.c_str());
    return file;
}

bool PlaylistEntryMedia::OpenMediaOutput() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::OpenMediaOutput() - Starting\n");
    bool hadOutput;
    {
        // The lock is held just for the look at the pointer: CloseMediaOutput takes the same
        // mutex, which is not recursive, so calling it with the lock held would deadlock.
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        hadOutput = m_mediaOutput != nullptr;
    }
    if (hadOutput) {
        CloseMediaOutput();
    }

    size_t dot = m_mediaFile.find_last_of('.');
    if (dot == std::string::npos) {
        LogWarn(VB_GENERAL, "Unable to determine extension of media file %s\n", m_mediaFile.c_str());
        m_failure = "media file " + m_mediaFile + " has no extension";
        return false;
    }
    // A file that is not there would open an output that only refuses to
    // start: the media is not announced (to remotes, plug-ins, the status)
    // as if it played.
    if (LocateMediaFile(m_mediaFile).empty()) {
        m_failure = MediaFileNotFoundText(m_mediaFile);
        LogErr(VB_PLAYLIST, m_failure + "\n");
        return false;
    }
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia - Starting %s\n", m_mediaFile.c_str());
    // ParseMedia has to come first: the listener callback below is handed this shared record, and
    // PreparePlay publishes its title and artist afterwards.
    MediaDetails::INSTANCE.ParseMedia(m_mediaFile);
    Json::Value info = m_playlist ? m_playlist->GetInfo() : Json::Value(Json::objectValue);
    ThePlaybackListener().mediaCallback(info, MediaDetails::INSTANCE);

    // The placeholder is resolved at each open and m_videoOut itself stays as configured, so a
    // changed VideoOutput setting takes effect the next time media is opened.
    std::string videoOut = m_videoOut;
    if (videoOut == "--Default--") {
        videoOut = getSetting("VideoOutput");
    }
    if (videoOut.empty()) {
        videoOut = "--Disabled--";
    }

    // The output is created without the lock and only moved into place under it, so other threads
    // that need the lock don't wait while it is built.
    std::unique_ptr<MediaOutputBase> output(CreateMediaOutput(m_mediaFile, videoOut));
    if (!output) {
        LogErr(VB_GENERAL, "No Media Output handler for %s\n", m_mediaFile.c_str());
        m_failure = "media file " + m_mediaFile + " is of a kind no media output plays";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mediaOutputLock);
    m_mediaOutput = std::move(output);
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::OpenMediaOutput() - Complete\n");
    return true;
}

// Resets the times but not the status field, which CloseMediaOutput sets to 0.
void PlaylistEntryMedia::ClearMediaTimes() {
    mediaOutputStatus.secondsElapsed = 0;
    mediaOutputStatus.subSecondsElapsed = 0;
    mediaOutputStatus.secondsRemaining = 0;
    mediaOutputStatus.subSecondsRemaining = 0;
    mediaOutputStatus.minutesTotal = 0;
    mediaOutputStatus.secondsTotal = 0;
    mediaOutputStatus.mediaSeconds = 0.0f;
}

// Can be called ahead of StartPlaying, so that the media is already open when it is to start.
// Whenever it returns false, the entry has been finished through FinishPlay; where choosing or
// opening the file failed, m_failure says why.
bool PlaylistEntryMedia::PreparePlay() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::PreparePlay()\n");
    if (!CanPlay()) {
        FinishPlay();
        return false;
    }
    // This must happen before the open. StartPlaying derives the length from these totals, and
    // leftovers of the previous media would be taken for this one's.
    ClearMediaTimes();
    m_failure.clear();
    if (m_fileMode != "single") {
        m_mediaFile = GetNextRandomFile();
        if (m_mediaFile.empty()) {
            LogErr(VB_PLAYLIST, "Error, no files found when trying to play random file in %s mode\n",
                   m_fileMode.c_str());
            m_failure = std::string("no media files found for ") + m_fileMode;
            FinishPlay();
            return false;
        }
    }
    if (!OpenMediaOutput()) {
        FinishPlay();
        return false;
    }
    if (SyncSending()) {
        TheSyncSink().SendMediaOpenPacket(m_mediaFile);
    }
    // Taken after the open packet has gone out; StartPlaying measures openStartDelay from here.
    m_openTime = PlaylistClock::NowMS();
    Events::Publish("playlist/media/status", m_mediaFile);
    Events::Publish("playlist/media/title", MediaDetails::INSTANCE.title);
    Events::Publish("playlist/media/artist", MediaDetails::INSTANCE.artist);
    return true;
}

int PlaylistEntryMedia::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    if (SyncSending() && m_openTime) {
        // Only the part of the delay that has not passed yet is slept. With openStartDelay at 500
        // and the media opened 200 ms ago, the wait is 300 ms; opened 800 ms ago, it is negative
        // and nothing is slept.
        int64_t wait = m_openStartDelay - (PlaylistClock::NowMS() - m_openTime);
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }
    bool haveOutput;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        haveOutput = m_mediaOutput != nullptr;
    }
    if (!haveOutput) {
        // The result is not needed here: a failed preparation leaves m_mediaOutput null, which the
        // check under the lock below catches.
        PreparePlay();
    }
    // Held until the output has started, so that Process, CloseMediaOutput and HandleSigChild
    // can't use or take it halfway through.
    std::unique_lock<std::mutex> lock(m_mediaOutputLock);
    if (!m_mediaOutput) {
        lock.unlock();
        NotPlaying(m_failure.empty() ? "media file " + m_mediaFile + " could not be opened" : m_failure);
        return 0;
    }

    // The length is the larger of what is known: 3 minutes and 25 seconds give 205000 ms, and a
    // mediaSeconds of 205.5 raises that to 205500. A negative mediaSeconds counts as zero, since
    // it could not be converted to an unsigned value.
    uint64_t total = ((uint64_t)mediaOutputStatus.minutesTotal * 60 + (uint64_t)mediaOutputStatus.secondsTotal) * 1000;
    if (!m_duration) {
        m_duration = total;
    }
    uint64_t seconds = (uint64_t)(std::max(0.0f, mediaOutputStatus.mediaSeconds.load()) * 1000.0f);
    m_duration = std::max(m_duration, seconds);

    if (SyncSending()) {
        TheSyncSink().SendMediaSyncStartPacket(m_mediaFile);
    }
    ResetChannelOutputFrameNumber();
    if (!m_mediaOutput->Start(0)) {
        LogErr(VB_GENERAL, "Could not start media %s\n", m_mediaFile.c_str());
        // The output is dropped while the lock is still held, so nobody else finds one that never
        // started.
        m_mediaOutput.reset();
        lock.unlock();
        // What PreparePlay announced is not playing.
        PublishStopped();
        MediaDetails::INSTANCE.Clear();
        FinishPlay();
        NotPlaying("media file " + m_mediaFile + " could not be played (the log says why)");
        return 0;
    }
    lock.unlock();
    return PlaylistEntryBase::StartPlaying();
}

void PlaylistEntryMedia::NotPlaying(const std::string& why) {
    // Stored before the parent check, so that a parent entry can fetch the reason through
    // GetFailure.
    m_failure = why;
    if (m_parentEntry) {
        return;
    }
    const std::string warning = Describe() + ": " + why + "; the entry is skipped";
    LogWarn(VB_PLAYLIST, warning + "\n");
    WarningHolder::AddWarningTimeout(warning, 60);
}

int PlaylistEntryMedia::Process() {
    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        if (m_mediaOutput) {
            m_mediaOutput->Process();
            finished = !m_mediaOutput->IsPlaying();
        } else {
            // No output also counts as finished. This is how an entry ends whose output was taken
            // away elsewhere, for example by HandleSigChild.
            finished = true;
        }
    }
    if (finished) {
        FinishPlay();
        // Called after the block above has released the lock, which CloseMediaOutput takes itself.
        CloseMediaOutput();
    }
    return PlaylistEntryBase::Process();
}

bool PlaylistEntryMedia::CloseMediaOutput() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::CloseMediaOutput()\n");
    mediaOutputStatus.status = 0;
    std::unique_ptr<MediaOutputBase> output;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        // Moving the pointer out under the lock lets only one caller have the output. Another
        // thread closing at the same moment finds null and returns, so the stop packet is sent
        // once and the output destroyed once.
        output = std::move(m_mediaOutput);
    }
    if (!output) {
        return true;
    }
    if (SyncSending()) {
        TheSyncSink().SendMediaSyncStopPacket(m_mediaFile);
    }
    // Stopped and deleted outside the lock: stopping may wait for a child.
    if (output->isChildRunning()) {
        output->Stop();
    }
    output.reset();
    return true;
}

// Overwrites the three topics that PreparePlay filled with empty text.
void PlaylistEntryMedia::PublishStopped() {
    Events::Publish("playlist/media/status", "");
    Events::Publish("playlist/media/title", "");
    Events::Publish("playlist/media/artist", "");
}

int PlaylistEntryMedia::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::Stop()\n");
    CloseMediaOutput();
    PublishStopped();
    ClearMediaTimes();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryMedia::Pause() {
    // The order matters: closing sets the live status to 0, so the copy comes first. GetElapsedMS
    // must also run before the close, as it returns 0 when there is neither an output nor a pause.
    copyStatus(m_pausedStatus, mediaOutputStatus);
    m_pausedPosition = (int)GetElapsedMS();
    CloseMediaOutput();
    PublishStopped();
}

int PlaylistEntryMedia::IsPaused() {
    return m_pausedPosition >= 0;
}

void PlaylistEntryMedia::Resume() {
    if (m_pausedPosition < 0) {
        return;
    }
    // Pausing destroyed the output, so the media is opened and announced anew, then started at the
    // saved position instead of 0.
    PreparePlay();
    std::unique_lock<std::mutex> lock(m_mediaOutputLock);
    if (!m_mediaOutput) {
        return;
    }
    if (SyncSending()) {
        TheSyncSink().SendMediaSyncStartPacket(m_mediaFile);
    }
    if (!m_mediaOutput->Start(m_pausedPosition)) {
        LogErr(VB_GENERAL, "Could not start media %s\n", m_mediaFile.c_str());
        m_mediaOutput.reset();
        return;
    }
    m_pausedPosition = -1;
    // PreparePlay cleared the live times. Putting the saved ones back keeps the reported progress
    // from dropping to zero after a resume.
    copyStatus(mediaOutputStatus, m_pausedStatus);
}

// Returns 1 if the pid was the child of this entry's output, which ends the entry, and 0 if it was
// not, so that the caller can tell whose child it was.
int PlaylistEntryMedia::HandleSigChild(int pid) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryMedia::HandleSigChild(%d)\n", pid);
    std::unique_ptr<MediaOutputBase> output;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        if (!m_mediaOutput || m_mediaOutput->m_childProcess != pid) {
            return 0;
        }
        output = std::move(m_mediaOutput);
    }
    output->Close();
    // The child has ended and the system may give its pid to another process, so it is forgotten
    // before the output is destroyed.
    output->m_childProcess = 0;
    output.reset();
    FinishPlay();
    PublishStopped();
    return 1;
}

uint64_t PlaylistEntryMedia::GetElapsedMS() {
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        if (!m_mediaOutput && !IsPaused()) {
            return 0;
        }
    }
    uint64_t elapsed;
    uint64_t total;
    if (IsPaused()) {
        // Sub-seconds are hundredths, hence the factor 10: 12 seconds and 34 sub-seconds make
        // 12340 ms. Negative values count as zero.
        elapsed = (uint64_t)std::max(0, m_pausedStatus.secondsElapsed) * 1000 +
                  (uint64_t)std::max(0, m_pausedStatus.subSecondsElapsed) * 10;
        total = ((uint64_t)m_pausedStatus.minutesTotal * 60 + (uint64_t)m_pausedStatus.secondsTotal) * 1000;
    } else {
        elapsed = (uint64_t)std::max(0, mediaOutputStatus.secondsElapsed.load()) * 1000 +
                  (uint64_t)std::max(0, mediaOutputStatus.subSecondsElapsed.load()) * 10;
        total = ((uint64_t)mediaOutputStatus.minutesTotal * 60 + (uint64_t)mediaOutputStatus.secondsTotal) * 1000;
    }
    if (!m_duration) {
        m_duration = total;
    }
    // Asking for the elapsed time can also lengthen m_duration, so the reported length never falls
    // behind the position.
    if (m_duration < elapsed) {
        m_duration = elapsed;
    }
    return elapsed;
}

uint64_t PlaylistEntryMedia::GetLengthInMS() {
    if (m_duration) {
        return m_duration;
    }
    // Used while no duration is known. A local record is parsed because MediaDetails::INSTANCE may
    // describe media that is playing now. If the file gives no length, the totals of the live
    // status are the last resort.
    MediaDetails details;
    details.ParseMedia(m_mediaFile);
    if (details.lengthMS > 0) {
        return (uint64_t)details.lengthMS;
    }
    return ((uint64_t)mediaOutputStatus.minutesTotal * 60 + (uint64_t)mediaOutputStatus.secondsTotal) * 1000;
}

void PlaylistEntryMedia::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "Media Filename: %s\n", m_mediaFile.c_str());
}

Json::Value PlaylistEntryMedia::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["mediaFilename"] = m_mediaFile;
    bool haveOutput;
    {
        std::lock_guard<std::mutex> lock(m_mediaOutputLock);
        haveOutput = m_mediaOutput != nullptr;
    }
    // The status fields appear only while media is open or paused; otherwise the result has just
    // the base's fields and the file name.
    if (haveOutput || IsPaused()) {
        PausedMediaStatus s = m_pausedStatus;
        if (!IsPaused()) {
            copyStatus(s, mediaOutputStatus);
        }
        result["status"] = s.status;
        result["secondsElapsed"] = s.secondsElapsed;
        result["subSecondsElapsed"] = s.subSecondsElapsed;
        result["secondsRemaining"] = s.secondsRemaining;
        result["subSecondsRemaining"] = s.subSecondsRemaining;
        result["minutesTotal"] = s.minutesTotal;
        result["secondsTotal"] = s.secondsTotal;
        result["mediaSeconds"] = s.mediaSeconds;
    }
    return result;
}

Json::Value PlaylistEntryMedia::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    PausedMediaStatus s = m_pausedStatus;
    if (!IsPaused()) {
        copyStatus(s, mediaOutputStatus);
    }
    result["secondsElapsed"] = s.secondsElapsed;
    result["secondsRemaining"] = s.secondsRemaining;
    // The whole length in seconds, 205 for 3 minutes and 25 seconds. GetConfig reports minutes and
    // seconds as two fields under the same names as the record.
    result["secondsTotal"] = s.minutesTotal * 60 + s.secondsTotal;
    result["mediaName"] = m_mediaFile;
    result["mediaTitle"] = MediaDetails::INSTANCE.title;
    result["mediaArtist"] = MediaDetails::INSTANCE.artist;
    return result;
}
