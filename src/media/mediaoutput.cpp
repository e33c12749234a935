/*
 * Holds the single current media output and takes it through opening, starting, following a master
 * and closing. Starting closes an output that is playing or belongs to another file, opens a new
 * one if needed, and then plays it; opening picks the player by file extension, mode and video
 * output. On a remote, the master's requests first pass a retry check and are mapped to a local
 * file, and position updates then reach the output as speed adjustments. The output pointer is
 * shared between threads under mediaOutputLock, which is not recursive: code holding it must not
 * call functions here that take it.
 */
#include "mediaoutput.h"
#include "MixerVolume.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include <json/value.h>

#include "Commands.h"
#include "MediaDetails.h"
#include "MediaOutputBase.h"
#include "MediaPlayers.h"
#include "PlaybackListener.h"
#include "PresetEvents.h"
#include "RemoteMediaRetry.h"
#include "SyncSink.h"
#include "common.h"
#include "log.h"
#include "settings.h"

MediaOutputStatus mediaOutputStatus;
MediaOutputBase* mediaOutput = nullptr;
std::mutex mediaOutputLock;

namespace {

// Atomic, so getVolume can read it without mediaOutputLock.
std::atomic<int> volume{ 70 };
bool firstOutCreate = true;

// Only all-lower and all-upper spellings are listed; a name such as "Song.Mp3" matches only if the
// caller lowers its extension first.
const std::set<std::string> AUDIO_EXTS = {
    "mp3", "ogg", "m4a", "m4p", "wav", "au", "wma", "flac", "aac",
    "MP3", "OGG", "M4A", "M4P", "WAV", "AU", "WMA", "FLAC", "AAC",
};
// Maps each spelling looked for on disk to the lower-case extension reported to callers.
const std::map<std::string, std::string> VIDEO_EXTS = {
    { "mp4", "mp4" }, { "MP4", "mp4" }, { "avi", "avi" }, { "AVI", "avi" }, { "mov", "mov" },   { "MOV", "mov" },
    { "mkv", "mkv" }, { "MKV", "mkv" }, { "mpg", "mpg" }, { "MPG", "mpg" }, { "mpeg", "mpeg" }, { "MPEG", "mpeg" },
};
// Guarded by mediaOutputLock's callers being serialised on the sync thread;
// a lock of its own keeps HTTP callers safe too.
std::mutex alreadyWarnedLock;
std::set<std::string> alreadyWarned;

bool isSendingSync() {
    return TheSyncSink().isMultiSyncEnabled();
}

// Held only around the bookkeeping in tryRemoteMedia, not while a file is being opened or started.
std::mutex remoteRetryLock;
RemoteMediaRetry remoteRetry;

} // namespace

void InitMediaOutput() {
    // -1 stands for no saved volume, which gives 70; a saved 0 is kept as silence.
    int v = getSettingInt("volume", -1);
    setVolume(v < 0 ? 70 : v);
    // A remote plays all its audio through libvlc, started from the sync
    // packet handler: libvlc's own start-up must not delay the first one.
    if (getZUVmode() == REMOTE_MODE) {
        if (MediaPlayers* players = TheMediaPlayers()) {
            players->StartVLC();
        }
    }
}

void CleanupMediaOutput() {
    // The output was created by the players, so it is closed and deleted before they shut down.
    CloseMediaOutput();
    // Never opens the players' library: without it nothing was started.
    if (MediaPlayers* players = LoadedMediaPlayers()) {
        players->Shutdown();
    }
    MixerVolume::INSTANCE.Stop();
}

int getVolume() {
    return volume;
}

// Clamps to 0..100, so 130 is stored as 100. The value goes to the mixer and to the current
// output, if there is one. Takes mediaOutputLock so that the output cannot be deleted during the
// call; the caller must not hold it.
void setVolume(int vol) {
    if (vol < 0) {
        vol = 0;
    } else if (vol > 100) {
        vol = 100;
    }
    volume = vol;
    LogDebug(VB_SETTING, "Volume change: %d \n", vol);
    MixerVolume::INSTANCE.Request(vol);

    std::lock_guard<std::mutex> lock(mediaOutputLock);
    if (mediaOutput) {
        mediaOutput->SetVolume(vol);
    }
}

bool IsExtensionAudio(const std::string& ext) {
    return AUDIO_EXTS.count(ext) > 0;
}

bool IsExtensionVideo(const std::string& ext) {
    return VIDEO_EXTS.count(ext) > 0;
}

// Returns a new output that the caller owns, or null when the name has no dot, the extension is
// unknown or the players' library is not available. It takes no lock itself; OpenMediaOutput calls
// it with mediaOutputLock held. The extension is judged before the players are asked for, so an
// unsupported name does not need their library.
MediaOutputBase* CreateMediaOutput(const std::string& mediaFilename, const std::string& videoOutput) {
    size_t dot = mediaFilename.rfind('.');
    if (dot == std::string::npos) {
        LogDebug(VB_MEDIAOUT, "Unable to determine extension of media file " + LogExcerpt(mediaFilename) + "\n");
        return nullptr;
    }
    std::string ext = toLowerCopy(mediaFilename.substr(dot + 1));
    bool audio = IsExtensionAudio(ext);
    if (!audio && !IsExtensionVideo(ext)) {
        return nullptr;
    }
    MediaPlayers* players = TheMediaPlayers();
    if (!players) {
        LogErr(VB_MEDIAOUT, "Cannot play " + LogExcerpt(mediaFilename) + ": the media players' library " +
                                MediaPlayersLibraryName() + " could not be loaded\n");
        return nullptr;
    }
    // Audio ignores the requested video output: the remote mode alone decides between the two
    // players.
    if (audio) {
        if (getZUVmode() == REMOTE_MODE) {
            return players->CreateVLCOutput(mediaFilename, &mediaOutputStatus, "--Disabled--");
        }
        return players->CreateSDLOutput(mediaFilename, &mediaOutputStatus, "--Disabled--");
    }
    if (videoOutput == "--HDMI--" || videoOutput == "HDMI") {
        return players->CreateVLCOutput(mediaFilename, &mediaOutputStatus, videoOutput);
    }
    return players->CreateSDLOutput(mediaFilename, &mediaOutputStatus, videoOutput);
}

// Tries the name as given, then the music directory, then the videos directory; the first hit
// wins, so a music file hides a video of the same name. Returns an empty string when nothing is
// found and logs nothing; FindMediaFilePath adds the error message.
std::string LocateMediaFile(const std::string& mediaFilename) {
    // A name that climbs out of the media directories is not looked up.
    if (mediaFilename.empty() || HasParentDirectoryPart(mediaFilename)) {
        return "";
    }
    for (const std::string& path :
         { mediaFilename, getZUVMediaDir("/music/" + mediaFilename), getZUVMediaDir("/videos/" + mediaFilename) }) {
        if (FileExists(path)) {
            return path;
        }
    }
    return "";
}

namespace {

// The file of the music or videos directory (or of the directory a path
// names) whose name differs from the one given only in letter case, named
// as the one given is; empty when there is none.
std::string MediaNameInOtherCase(const std::string& mediaFilename) {
    // The folder keeps its trailing slash: "xmas/Song.mp3" splits into "xmas/" and "Song.mp3", and
    // a bare name leaves the folder empty. An absolute folder is searched alone, a relative one
    // under both music and videos.
    const size_t slash = mediaFilename.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : mediaFilename.substr(0, slash + 1);
    const std::string name = mediaFilename.substr(folder.size());
    const std::vector<std::string> directories =
        !folder.empty() && folder[0] == '/'
            ? std::vector<std::string>{ folder }
            : std::vector<std::string>{ getZUVMediaDir("/music/" + folder), getZUVMediaDir("/videos/" + folder) };
    for (const std::string& directory : directories) {
        const std::string meant = NameInOtherCase(directory, name);
        if (!meant.empty()) {
            return folder + meant;
        }
    }
    return std::string();
}

} // namespace

std::string MediaFileNotFoundText(const std::string& mediaFilename) {
    // Checked before the search for another letter case, so a name that climbs out does not get a
    // directory outside the media directories searched.
    if (mediaFilename.empty() || HasParentDirectoryPart(mediaFilename)) {
        return "media file '" + mediaFilename + "' is not a name in the music or videos directory";
    }
    const std::string meant = MediaNameInOtherCase(mediaFilename);
    return "media file " + mediaFilename + " does not exist (looked for it in " + getZUVMediaDir("/music") + " and " +
           getZUVMediaDir("/videos") + (meant.empty() ? std::string() : "; did you mean \"" + meant + "\"?") + ")";
}

std::string FindMediaFilePath(const std::string& mediaFilename) {
    std::string path = LocateMediaFile(mediaFilename);
    if (path.empty()) {
        LogErr(VB_MEDIAOUT, LogExcerpt(MediaFileNotFoundText(mediaFilename)) + "\n");
    }
    return path;
}

// Looks for audio and, on success, rewrites mediaFilename to the file found; on failure it is left
// alone. A variant for this host goes first: with HostName "porch", "song.mp3" is tried as
// "song-porch.mp3", as given and then under music, before the plain name is tried in the same two
// places. Callers that still need the original name must pass a copy.
bool HasAudioForMedia(std::string& mediaFilename) {
    // Names come from playlists, requests and masters; one that climbs out
    // of the media directories is a file that is not there.
    if (HasParentDirectoryPart(mediaFilename)) {
        return false;
    }
    std::string hostName = getSetting("HostName");
    size_t dot = mediaFilename.rfind('.');
    if (!hostName.empty() && dot != std::string::npos) {
        std::string hostMedia = mediaFilename.substr(0, dot) + "-" + hostName + mediaFilename.substr(dot);
        if (FileExists(hostMedia)) {
            mediaFilename = hostMedia;
            return true;
        }
        std::string path = getZUVMediaDir("/music/" + hostMedia);
        if (FileExists(path)) {
            mediaFilename = path;
            return true;
        }
    }
    if (FileExists(mediaFilename)) {
        return true;
    }
    std::string path = getZUVMediaDir("/music/" + mediaFilename);
    if (FileExists(path)) {
        mediaFilename = path;
        return true;
    }
    return false;
}

// Returns a name relative to the videos directory, not a full path, or an empty string. videoExt
// gets the lower-case extension of the file found and is cleared first, so it stays empty on
// failure. Each extension is tried with the host's variant before the plain name.
std::string GetVideoFilenameForMedia(const std::string& mediaFilename, std::string& videoExt) {
    videoExt.clear();
    std::string result;
    if (HasParentDirectoryPart(mediaFilename)) {
        return result;
    }
    size_t dot = mediaFilename.rfind('.');
    if (dot == std::string::npos) {
        return result;
    }
    // The base keeps its dot, so an extension can be appended directly: "show.mp4" gives "show."
    // here and, for host "porch", "show-porch." below.
    std::string base = mediaFilename.substr(0, dot + 1);
    std::string ext = mediaFilename.substr(dot + 1);
    std::string lowerExt = toLowerCopy(ext);

    std::string hostName = getSetting("HostName");
    std::string plainPrefix = getZUVMediaDir("/videos/" + base);
    std::string hostBase;
    std::string hostPrefix;
    if (!hostName.empty()) {
        hostBase = mediaFilename.substr(0, dot) + "-" + hostName + ".";
        hostPrefix = getZUVMediaDir("/videos/" + hostBase);
    }

    if (IsExtensionVideo(lowerExt)) {
        if (!hostName.empty()) {
            // For "show.MP4" this tries "MP4" as written, then "mp4".
            for (const std::string& e : { ext, lowerExt }) {
                if (FileExists(hostPrefix + e)) {
                    videoExt = lowerExt;
                    return hostBase + e;
                }
            }
        }
        for (const std::string& e : { ext, lowerExt }) {
            if (FileExists(plainPrefix + e)) {
                videoExt = lowerExt;
                return base + e;
            }
        }
    } else if (IsExtensionAudio(lowerExt)) {
        // An audio name can match a video with any listed extension. The map is sorted, with upper
        // case before lower case, so "AVI" comes first. The host's variant is preferred only
        // within one extension: a plain "song.avi" is found before "song-porch.mp4".
        for (const auto& [key, lower] : VIDEO_EXTS) {
            if (!hostName.empty() && FileExists(hostPrefix + key)) {
                videoExt = lower;
                return hostBase + key;
            }
            if (FileExists(plainPrefix + key)) {
                videoExt = lower;
                return base + key;
            }
        }
    }
    return result;
}

// On success the argument becomes a name relative to the videos directory; otherwise it is
// unchanged.
bool HasVideoForMedia(std::string& mediaFilename) {
    std::string ext;
    std::string video = GetVideoFilenameForMedia(mediaFilename, ext);
    if (!video.empty()) {
        mediaFilename = video;
        return true;
    }
    return false;
}

// True when the current output plays the file that this name leads to here, or the name itself.
// The caller must not hold mediaOutputLock.
bool MatchesRunningMediaFilename(const char* filename) {
    if (!filename) {
        return false;
    }
    // The name is copied under the lock: another thread may close (delete)
    // the output at any time. The files are looked up after, without it.
    std::string running;
    {
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        if (!mediaOutput) {
            return false;
        }
        running = mediaOutput->m_mediaFile;
    }
    std::string tmp = filename;
    // The lookup has to succeed as well: a name whose file is gone does not match, even if it
    // equals the running one.
    if (HasAudioForMedia(tmp) && (running == tmp || running == filename)) {
        return true;
    }
    // The audio lookup may have rewritten tmp, so the video lookup starts again from the name
    // given.
    tmp = filename;
    if (HasVideoForMedia(tmp) && (running == tmp || running == filename)) {
        return true;
    }
    return false;
}

namespace {

// The file a remote plays for the master's media: a video of the same name
// first, else the audio; empty when there is none.
std::string remoteLocalMedia(const std::string& filename) {
    std::string ext;
    std::string local = GetVideoFilenameForMedia(filename, ext);
    if (local.empty()) {
        // HasAudioForMedia rewrites its argument, hence the copy. An audio result may be a full
        // path, while a video result is relative to the videos directory.
        std::string copy = filename;
        if (HasAudioForMedia(copy)) {
            local = copy;
        }
    }
    return local;
}

// That file as it is now (path, size, modification time), so that a
// changed file is tried again; empty when there is none.
std::string describeRemoteLocalMedia(const std::string& filename) {
    std::string ext;
    std::string video = GetVideoFilenameForMedia(filename, ext);
    std::string path;
    if (!video.empty()) {
        path = getZUVMediaDir("/videos/" + video);
    } else {
        path = filename;
        if (!HasAudioForMedia(path)) {
            return "";
        }
    }
    struct stat st {};
    // Without size and time the path alone still identifies the file.
    if (stat(path.c_str(), &st) != 0) {
        return path;
    }
    return path + " " + std::to_string((long long)st.st_size) + " " + std::to_string((long long)st.st_mtim.tv_sec) +
           "." + std::to_string((long long)st.st_mtim.tv_nsec);
}

// Runs one try of the master's media unless a failure with it is
// remembered and not yet due again.
bool tryRemoteMedia(const char* filename, const char* what, bool (*attempt)(const char*), bool startsPlay) {
    if (!filename) {
        return false;
    }
    const std::string name(filename);
    // Described before the attempt, so a failure is recorded against the file as it was then; a
    // file replaced during the attempt has a different description next time.
    const std::string local = describeRemoteLocalMedia(name);
    const auto now = RemoteMediaRetry::Clock::now();
    {
        std::lock_guard<std::mutex> lk(remoteRetryLock);
        if (!remoteRetry.shouldTry(name, local, now)) {
            LogExcess(VB_MEDIAOUT, "Not trying to %s %s again yet\n", what, LogExcerpt(filename).c_str());
            return false;
        }
    }
    // Runs without remoteRetryLock, since opening or starting can take long and takes other locks.
    const bool ok = attempt(filename);
    bool first = false;
    long long backOff = 0;
    {
        std::lock_guard<std::mutex> lk(remoteRetryLock);
        if (!ok) {
            first = remoteRetry.failed(name, local, now);
            // Read after failed has recorded this failure and under the same lock, so the messages
            // below report the wait that now applies.
            backOff = (long long)remoteRetry.backOff().count();
        } else if (startsPlay) {
            remoteRetry.succeeded();
        }
    }
    // The first failure is a warning; repeats go to the debug log, so frequent packets from the
    // master do not flood it.
    if (first) {
        LogWarn(VB_MEDIAOUT,
                "Could not %s %s as the master does: trying again in %llds, or when the file here changes\n", what,
                LogExcerpt(filename).c_str(), backOff);
    } else if (!ok) {
        LogDebug(VB_MEDIAOUT, "Could still not %s %s: trying again in %llds\n", what, LogExcerpt(filename).c_str(),
                 backOff);
    }
    return ok;
}

} // namespace

// Replaces the current output with one for this file but does not start it. Returns false when
// there is no extension, no local file on a remote, or no player for it. By then the previous
// output has already been closed.
bool OpenMediaOutput(const char* filename) {
    if (!filename) {
        return false;
    }
    LogDebug(VB_MEDIAOUT, "OpenMediaOutput(%s)\n", LogExcerpt(filename).c_str());
    // Done before the lock is taken below, because CloseMediaOutput locks the same mutex.
    if (mediaOutput) {
        CloseMediaOutput();
    }
    std::string tmpFile(filename);
    if (tmpFile.find('.') == std::string::npos) {
        LogDebug(VB_MEDIAOUT, "Unable to determine extension of media file %s\n", LogExcerpt(filename).c_str());
        return false;
    }

    if (getZUVmode() == REMOTE_MODE) {
        const std::string local = remoteLocalMedia(tmpFile);
        if (local.empty()) {
            std::lock_guard<std::mutex> l(alreadyWarnedLock);
            // insert reports true only for a new name, so each missing file is logged once rather
            // than on every request.
            if (alreadyWarned.insert(tmpFile).second) {
                LogDebug(VB_MEDIAOUT, "No video found for remote playing of %s\n", LogExcerpt(filename).c_str());
            }
            return false;
        }
        LogDebug(VB_MEDIAOUT, "Player is playing %s audio, remote will try %s\n", LogExcerpt(filename).c_str(),
                 LogExcerpt(local).c_str());
        tmpFile = local;
    }

    // Held until the function returns, so the output cannot be deleted while its name is
    // announced. The listeners called below must therefore not call back, on this thread, into
    // functions that take this lock.
    std::unique_lock<std::mutex> lock(mediaOutputLock);
    std::string vOut = getSetting("VideoOutput");
    if (vOut.empty()) {
        vOut = "--Disabled--";
    }
    mediaOutput = CreateMediaOutput(tmpFile, vOut);
    if (!mediaOutput) {
        lock.unlock();
        LogErr(VB_MEDIAOUT, "No Media Output handler for %s\n", LogExcerpt(tmpFile).c_str());
        return false;
    }

    Json::Value root;
    root["currentEntry"]["type"] = "media";
    root["currentEntry"]["mediaFilename"] = mediaOutput->m_mediaFile;
    // Only the first output opened on a remote also announces a playlist start; later ones report
    // just their media.
    if (getZUVmode() == REMOTE_MODE && firstOutCreate) {
        firstOutCreate = false;
        root["name"] = "ZUV Remote";
        root["desc"] = "ZUV Remote Mode";
        root["loop"] = false;
        root["repeat"] = false;
        root["random"] = false;
        root["size"] = 1;
        ThePlaybackListener().playlistCallback(root, "start", "Main", 0);
    }
    // Parsed before the callback, which passes these details on to the listeners.
    MediaDetails::INSTANCE.ParseMedia(mediaOutput->m_mediaFile);
    ThePlaybackListener().mediaCallback(root, MediaDetails::INSTANCE);

    if (isSendingSync()) {
        TheSyncSink().SendMediaOpenPacket(mediaOutput->m_mediaFile);
    }
    return true;
}

// Plays the file from the beginning. An output already opened for it but not yet playing is
// reused, so an earlier OpenMediaOutput saves that work here. An output for another file, or one
// already playing this file, is closed and opened anew. Returns false if opening or starting
// fails.
bool StartMediaOutput(const char* filename) {
    if (!filename) {
        return false;
    }
    if (!MatchesRunningMediaFilename(filename)) {
        CloseMediaOutput();
    }
    if (mediaOutput && mediaOutput->IsPlaying()) {
        CloseMediaOutput();
    }
    if (!mediaOutput) {
        OpenMediaOutput(filename);
    }
    {
        std::lock_guard<std::mutex> lock(mediaOutputLock);
        if (!mediaOutput) {
            return false;
        }
        // Sent before the local start, so remotes are told without waiting for this player to come
        // up.
        if (isSendingSync()) {
            TheSyncSink().SendMediaSyncStartPacket(mediaOutput->m_mediaFile);
        }
        if (!mediaOutput->Start(0)) {
            LogErr(VB_MEDIAOUT, "Could not start media " + LogExcerpt(mediaOutput->m_mediaFile) + "\n");
            // An output that failed to start is not kept, so the next request opens a fresh one.
            delete mediaOutput;
            mediaOutput = nullptr;
            return false;
        }
    }
    // Triggered after the lock is released, with the name as requested rather than the file it led
    // to.
    CommandManager::INSTANCE.TriggerPreset(PresetEvent::MEDIA_STARTED, { { "MEDIA_NAME", filename } });
    return true;
}

void CloseMediaOutput() {
    LogDebug(VB_MEDIAOUT, "CloseMediaOutput()\n");
    // Reset even when there is no output to close.
    mediaOutputStatus.status = 0;

    std::unique_lock<std::mutex> lock(mediaOutputLock);
    if (!mediaOutput) {
        return;
    }
    if (mediaOutput->IsPlaying()) {
        // Stop may wait for the decode thread; nobody needs the lock for
        // that, and a remote's sync handler must not block on it.
        MediaOutputBase* out = mediaOutput;
        lock.unlock();
        out->Stop();
        lock.lock();
        // The lock was free during Stop, so the pointer is checked again; if it changed, the
        // notices and the delete below are no longer this call's to do.
        if (mediaOutput != out || !mediaOutput) {
            return; // someone else closed it meanwhile
        }
    }
    // The stop packet and the preset both read the output's file name, so they come before the
    // delete.
    if (isSendingSync()) {
        TheSyncSink().SendMediaSyncStopPacket(mediaOutput->m_mediaFile);
    }
    CommandManager::INSTANCE.TriggerPreset(PresetEvent::MEDIA_STOPPED, { { "MEDIA_NAME", mediaOutput->m_mediaFile } });
    delete mediaOutput;
    mediaOutput = nullptr;

    // Cleared before the callback, so listeners get empty details along with the empty file name,
    // which marks that nothing is playing.
    MediaDetails::INSTANCE.Clear();
    Json::Value root;
    root["name"] = "ZUV Remote";
    root["desc"] = "ZUV Remote Mode";
    root["currentEntry"]["type"] = "media";
    root["currentEntry"]["mediaFilename"] = "";
    ThePlaybackListener().mediaCallback(root, MediaDetails::INSTANCE);
}

// Handles one position from the master; does nothing outside remote mode. If the master's file is
// not the one open here, it is started first, subject to the retry wait.
void UpdateMasterMediaPosition(const char* filename, float masterSeconds) {
    if (getZUVmode() != REMOTE_MODE) {
        return;
    }
    if (!MatchesRunningMediaFilename(filename)) {
        StartRemoteMedia(filename);
    }
    // Locked only now, because the two calls above take the lock themselves. The output is checked
    // again since the start may have failed or been put off.
    std::lock_guard<std::mutex> lock(mediaOutputLock);
    if (mediaOutput) {
        mediaOutput->AdjustSpeed(masterSeconds);
    }
}

// Passes false: opening alone does not clear a remembered failure, but a failed open is recorded
// and delays later tries.
bool OpenRemoteMedia(const char* filename) {
    return tryRemoteMedia(filename, "open", OpenMediaOutput, false);
}

// Passes true, so a start that works makes the retry state forget earlier failures.
bool StartRemoteMedia(const char* filename) {
    return tryRemoteMedia(filename, "play", StartMediaOutput, true);
}
