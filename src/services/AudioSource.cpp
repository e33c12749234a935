#include "AudioSource.h"

#include <atomic>

namespace {

class NoAudio : public AudioSource {
public:
    bool GetAudioSamples(float*, int, int&) override { return false; }
};

NoAudio none;
// Constant-initialised, so a source set during static initialisation is
// never overwritten.
std::atomic<AudioSource*> installedSource{ nullptr };

} // namespace

AudioSource& TheAudioSource() noexcept {
    AudioSource* source = installedSource.load(std::memory_order_acquire);
    return source ? *source : none;
}

void SetAudioSource(AudioSource* source) noexcept {
    installedSource.store(source, std::memory_order_release);
}
