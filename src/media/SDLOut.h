#pragma once

#include <string>

#include "MediaOutputBase.h"

class SDLInternalData;

// Plays audio through SDL's queue and lays video pictures onto a pixel
// overlay model. The audio clock paces the sequence frame timing.
class SDLOutput : public MediaOutputBase {
public:
    // videoOutput names the overlay model; empty, "--Disabled--", "--HDMI--"
    // or "HDMI" mean sound only.
    SDLOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOutput);
    ~SDLOutput() override;

    int Start(int msTime = 0) override;
    int Stop() override;
    int Process() override;
    int Close() override;
    int IsPlaying() override;

    // Whether a media with a video stream plays now; asked every frame.
    static bool IsOverlayingVideo();
    // Lays the picture due at ms onto the overlay model. Called on the
    // channel-output thread.
    static bool ProcessVideoOverlay(unsigned int msTimestamp);
    // count samples of the first channel from the one now playing.
    static bool GetAudioSamples(float* samples, int count, int& sampleRate);
    // Empties SDL's event queue, where SDL's audio posts device events that
    // nothing here reads; nothing before an output initialised SDL.
    static void DiscardQueuedEvents();
    // At shutdown, once no output plays: ends the decode thread and closes
    // SDL's audio. A later output starts them again.
    static void CloseAudio();

private:
    SDLInternalData* data = nullptr;
};
