#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "MediaOutputBase.h"

class VLCInternalData;

// The equaliser pre-amplification (dB) after a volume adjustment of
// adjustment percent: +100 % reaches +20 dB, -100 % reaches -20 dB.
float VolumeAdjustedPreamp(float preampDb, int adjustment);

// Playback through libvlc: video on the display, and audio on a remote,
// where AdjustSpeed makes it follow the master's media position.
//
// Threads: Start, Stop, Restart, Process and AdjustSpeed may come from the
// main loop, the sync handler and command threads; they are serialised on
// the output's own lock. Starting and Stopped are called on libvlc's own
// threads, from inside its event dispatch: an override must neither stop
// nor release the player there (libvlc would wait for the very thread that
// runs it) and must hand such work to a thread of its own.
class VLCOutput : public MediaOutputBase {
public:
    VLCOutput(const std::string& mediaFilename, MediaOutputStatus* status, const std::string& videoOutput);
    ~VLCOutput() override;

    int Start(int msTime = 0) override;
    int Stop() override;
    int Process() override;
    int AdjustSpeed(float masterSeconds) override;
    int Close() override;
    int IsPlaying() override;

    virtual int Restart();
    virtual void Starting();
    virtual void Stopped();

    // Per-output volume change in percent, -100..100.
    void SetVolumeAdjustment(int adjustment);

private:
    void fillTotals(int64_t lengthMs);

    std::unique_ptr<VLCInternalData> m_data;
    bool m_allowSpeedAdjust = true;
    std::mutex m_vlcLock; // guards m_data's player, media and rate state
};
