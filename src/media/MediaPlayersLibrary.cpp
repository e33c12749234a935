// The entry of libzuv-media.so: the players the core opens this library for.
#include "BackgroundMedia.h"
#include "MediaPlayers.h"
#include "SDLOut.h"
#include "VLCManager.h"
#include "VLCOut.h"
#include "log.h"

namespace {

// Hands the core's calls on to the SDL output, the VLC output and the background VLC players. It
// has no fields of its own: what it reaches is shared state, such as the list of running media
// behind runningMediaLock.
class LoadedPlayers final : public MediaPlayers {
public:
    MediaOutputBase* CreateSDLOutput(const std::string& mediaFilename, MediaOutputStatus* status,
                                     const std::string& videoOutput) override {
        return new SDLOutput(mediaFilename, status, videoOutput);
    }
    MediaOutputBase* CreateVLCOutput(const std::string& mediaFilename, MediaOutputStatus* status,
                                     const std::string& videoOutput) override {
        return new VLCOutput(mediaFilename, status, videoOutput);
    }
    void StartVLC() override { VLCManager::INSTANCE.Instance(); }

    bool IsOverlayingVideo() override { return SDLOutput::IsOverlayingVideo(); }
    bool ProcessVideoOverlay(unsigned int msTimestamp) override { return SDLOutput::ProcessVideoOverlay(msTimestamp); }

    // A player that starts is not deleted here and no pointer to it is returned; later calls find
    // it by name in runningCommandMedia.
    bool PlayInBackground(const std::string& mediaName, int repeats, int volumeAdjust) override {
        auto* player = new VLCPlayData(mediaName, repeats, volumeAdjust);
        if (!player->Start(0)) {
            // Its entry goes with it, so a later player of the name is listed.
            delete player;
            return false;
        }
        return true;
    }
    bool StopInBackground(const std::string& mediaName) override {
        // The lock is held from the lookup through Stop(), so the entry cannot be taken off the
        // list by another holder of the lock in between.
        std::lock_guard<std::mutex> lock(runningMediaLock);
        auto it = runningCommandMedia.find(mediaName);
        if (it == runningCommandMedia.end()) {
            return false;
        }
        // Zeroed before Stop(), so the end of playback finds no repeats left to run.
        it->second->m_repeat = 0;
        it->second->Stop();
        return true;
    }
    void StopListedInBackground() override {
        std::lock_guard<std::mutex> lock(runningMediaLock);
        for (auto& [name, player] : runningCommandMedia) {
            LogDebug(VB_COMMAND, "Stopping: \"%s\"\n", name.c_str());
            player->m_repeat = 0;
            player->Stop();
        }
    }
    void StopAllInBackground() override { VLCPlayData::StopAll(); }
    void DiscardQueuedEvents() override { SDLOutput::DiscardQueuedEvents(); }
    void Shutdown() override {
        SDLOutput::CloseAudio();
        VLCManager::INSTANCE.Release();
    }
};

} // namespace

extern "C" MediaPlayers* zuvMediaPlayers() {
    // Built on the first call and shared by later ones; the caller must not delete it.
    static LoadedPlayers players;
    return &players;
}
