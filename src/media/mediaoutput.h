#pragma once

#include <atomic>
#include <mutex>
#include <string>

class MediaOutputBase;

// Position of the playing media. Written by the playing output, read
// without a lock by the status API, the command socket, the main loop and
// the playlist; hence every field is atomic.
struct MediaOutputStatus {
    std::atomic<int> status{ 0 }; // 1 while the media plays
    std::atomic<int> secondsElapsed{ 0 };
    std::atomic<int> subSecondsElapsed{ 0 }; // hundredths
    std::atomic<int> secondsRemaining{ 0 };
    std::atomic<int> subSecondsRemaining{ 0 }; // hundredths
    std::atomic<int> minutesTotal{ 0 };
    std::atomic<int> secondsTotal{ 0 };
    std::atomic<float> mediaSeconds{ 0.0f }; // drives the frame timing and media sync
};

extern MediaOutputStatus mediaOutputStatus;
// The output a remote opened at the master's request; guarded by
// mediaOutputLock.
extern MediaOutputBase* mediaOutput;
extern std::mutex mediaOutputLock;

void InitMediaOutput();
void CleanupMediaOutput();

int getVolume();
void setVolume(int volume);

bool IsExtensionAudio(const std::string& ext);
bool IsExtensionVideo(const std::string& ext);

// A new output for the file, owned by the caller; null for an unknown
// extension.
MediaOutputBase* CreateMediaOutput(const std::string& mediaFilename, const std::string& videoOutput);

// The path of a media file named as given, else in the media directory's
// music or videos directory; empty (logged) when there is none.
std::string FindMediaFilePath(const std::string& mediaFilename);
// The same without the log line.
std::string LocateMediaFile(const std::string& mediaFilename);
// Why LocateMediaFile finds nothing for the name, naming where it looked
// and the file there whose name differs from it only in letter case.
std::string MediaFileNotFoundText(const std::string& mediaFilename);

bool HasAudioForMedia(std::string& mediaFilename);
bool HasVideoForMedia(std::string& mediaFilename);
std::string GetVideoFilenameForMedia(const std::string& mediaFilename, std::string& videoExt);

// Whether the open output plays the file of that name. Takes
// mediaOutputLock: never called with it held.
bool MatchesRunningMediaFilename(const char* filename);
bool OpenMediaOutput(const char* filename);
bool StartMediaOutput(const char* filename);
void CloseMediaOutput();
// A remote opens and starts the media its master plays (the master's open,
// start and sync packets). A file it could not open or start is tried again
// only when the master names another, when the file here changes, or after
// a back-off (RemoteMediaRetry.h); the failure is logged once.
bool OpenRemoteMedia(const char* filename);
bool StartRemoteMedia(const char* filename);
// A remote's sync packet: starts the master's media when it plays another
// (as StartRemoteMedia), and follows the master's position.
void UpdateMasterMediaPosition(const char* filename, float masterSeconds);
