/*
 * Reports that no video is being overlaid and draws nothing.
 */
#include "mediaoutput/SDLOut.h"

bool SDLOutput::IsOverlayingVideo() {
    return false;
}

bool SDLOutput::ProcessVideoOverlay(unsigned int msTimestamp) {
    return false;
}
