/*
 * Holds the process's playback listener in an atomic pointer and falls back to a silent one, so
 * callers need no null check.
 */
#include "PlaybackListener.h"

#include <atomic>

namespace {

class SilentPlaybackListener : public PlaybackListener {
public:
    void playlistCallback(const Json::Value&, const std::string&, const std::string&, int) override {}
    void mediaCallback(const Json::Value&, const MediaDetails&) override {}
    void modifySequenceData(int, uint8_t*) override {}
    void modifyChannelData(int, uint8_t*) override {}
    void multiSyncData(const std::string&, const uint8_t*, int) override {}
    bool hasPlugins() const override { return false; }
    // Overridden because the base class answers true.
    bool modifiesChannelData() const override { return false; }
};

SilentPlaybackListener silentListener;
// Constant-initialised, so a listener installed during static
// initialisation is never overwritten.
std::atomic<PlaybackListener*> installedListener{ nullptr };

} // namespace

PlaybackListener& ThePlaybackListener() noexcept {
    // Acquire pairs with the release in SetPlaybackListener, making the listener's construction
    // visible. Callers keep a plain reference, so a replaced listener must outlive calls still
    // running.
    PlaybackListener* listener = installedListener.load(std::memory_order_acquire);
    return listener ? *listener : silentListener;
}

void SetPlaybackListener(PlaybackListener* listener) noexcept {
    installedListener.store(listener, std::memory_order_release);
}
