#pragma once

// The samples the media output is playing now, for the effect engine's audio
// feed, which knows nothing of the media output. Set by the media output;
// read on the overlay effect thread.
class AudioSource {
public:
    virtual ~AudioSource() = default;

    // count samples of the first channel from what plays now; false (and
    // nothing written) when nothing plays.
    virtual bool GetAudioSamples(float* samples, int count, int& sampleRate) = 0;
};

// The process's source: the media output's once it is set, else one that has
// nothing. Any thread.
AudioSource& TheAudioSource() noexcept;
// Sets the source; nullptr puts the empty one back.
void SetAudioSource(AudioSource* source) noexcept;
