#pragma once

// Audio and video playback through SDL; the video pictures are laid onto an
// overlay model on the channel-output thread.
class SDLOutput {
public:
    // A current media with a video stream that is not stopped.
    static bool IsOverlayingVideo();
    static bool ProcessVideoOverlay(unsigned int msTimestamp);
};
