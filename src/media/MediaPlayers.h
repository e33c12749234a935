#pragma once

#include <string>

class MediaOutputBase;
struct MediaOutputStatus;

// The media players: SDL with FFmpeg, and libvlc. They live in a library
// of their own, libzuv-media.so, opened the first time something plays
// media (an entry, a command, a remote following its master), so a show
// without media never maps SDL, FFmpeg or libvlc.
class MediaPlayers {
public:
    virtual ~MediaPlayers() = default;

    // A new output for the file, owned by the caller. videoOutput as in
    // SDLOutput and VLCOutput. Called on the thread that opens media.
    virtual MediaOutputBase* CreateSDLOutput(const std::string& mediaFilename, MediaOutputStatus* status,
                                             const std::string& videoOutput) = 0;
    virtual MediaOutputBase* CreateVLCOutput(const std::string& mediaFilename, MediaOutputStatus* status,
                                             const std::string& videoOutput) = 0;
    // Starts the one libvlc instance now instead of at the first media.
    virtual void StartVLC() = 0;

    // Whether an SDL output lays video onto an overlay model now, and the
    // picture due at msTimestamp laid on. Channel-output thread, each frame.
    virtual bool IsOverlayingVideo() = 0;
    virtual bool ProcessVideoOverlay(unsigned int msTimestamp) = 0;

    // The background players of "Play Media": start one (false when it
    // cannot play), stop the one listed under the media name (false when
    // none is), stop every listed one.
    virtual bool PlayInBackground(const std::string& mediaName, int repeats, int volumeAdjust) = 0;
    virtual bool StopInBackground(const std::string& mediaName) = 0;
    virtual void StopListedInBackground() = 0;
    // At shutdown: stops and deletes every background player.
    virtual void StopAllInBackground() = 0;

    // Main loop, on a pass without events: drops what SDL queued (its audio
    // reports devices that come and go, and nothing reads those), so the
    // queue does not fill over a long run. Nothing while SDL is not in use.
    virtual void DiscardQueuedEvents() = 0;
    // At shutdown, once no output is left: ends the SDL decode thread,
    // closes SDL's audio and lets libvlc go, which would otherwise happen as
    // this library's statics go at exit, after what they use is gone. A
    // later output starts them again.
    virtual void Shutdown() = 0;
};

// The players, opening their library on the first call; null when it is
// missing or broken (logged once as an error), and whatever needed them is
// skipped.
MediaPlayers* TheMediaPlayers();
// The players if their library is open already; never opens it.
MediaPlayers* LoadedMediaPlayers() noexcept;
// "libzuv-media.so"
const char* MediaPlayersLibraryName() noexcept;
