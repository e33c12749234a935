#pragma once

#include <string>

#include "mediaoutput/MediaOutputBase.h"

// Playback through libvlc (video on the display, speed following). Not
// available yet: it never starts, so callers see a failed start.
class VLCOutput : public MediaOutputBase {
public:
    VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOutput);
    ~VLCOutput() override;

    int Start(int msTime = 0) override;
    int Stop() override;
    int Process() override;
    int Close() override;
    int IsPlaying() override;

    virtual int Restart();
    virtual void Starting();
    virtual void Stopped();
};
