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
std::atomic<AudioSource*> installed{ nullptr };

} // namespace

AudioSource& TheAudioSource() noexcept {
    AudioSource* source = installed.load(std::memory_order_acquire);
    return source ? *source : none;
}

void SetAudioSource(AudioSource* source) noexcept {
    installed.store(source, std::memory_order_release);
}
