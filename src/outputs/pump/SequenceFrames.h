#pragma once

#include <string>

// The playing sequence as the output pump sees it: each pass the pump reads
// the next frame, processes it (bridge data, overlays, layers) and sends it,
// without knowing the sequence player above it. The sequence player
// (Sequence) implements it.
//
// Threads: the pump calls everything on the channel-output thread.
class SequenceFrames {
public:
    virtual ~SequenceFrames() = default;

    virtual bool IsSequenceRunning() = 0;
    // A running sequence that holds its frame until it is stepped or
    // resumed: it keeps no timeline while it stands.
    virtual bool IsPaused() { return false; }
    // A file is open with its first frame on show, waiting for its start.
    virtual bool WaitsForStart() const { return false; }
    // The frame on show is a frame of the sequence that went out already.
    virtual bool RepeatsSentFrame() { return false; }
    // Whether channel data received from the network is being shown.
    virtual bool hasBridgeData() = 0;
    // Name of the sequence being played, "" when closed.
    virtual std::string GetSequenceName() = 0;
    virtual bool isDataProcessed() const = 0;
    virtual void SeekSequenceFile(int frameNumber) = 0;
    virtual void ReadSequenceData(bool forceFirstFrame = false) = 0;
    // ms: the show's position, for the layers that follow it.
    virtual void ProcessSequenceData(int ms) = 0;
    virtual void SendSequenceData() = 0;
    // The pump has stopped and shows nothing until it starts again: what
    // waits for the next frame is settled now rather than shown late.
    virtual void OutputStopped() {}

protected:
    SequenceFrames() = default;
    SequenceFrames(const SequenceFrames&) = default;
    SequenceFrames& operator=(const SequenceFrames&) = default;
};

// How the pump finds the process's sequence player; null when there is
// none yet (or any more).
using SequenceFramesLookup = SequenceFrames* (*)();
// The current sequence player, through the installed lookup; null without
// one. Any thread.
SequenceFrames* TheSequenceFrames() noexcept;
// Installed by the sequence player's unit during static initialisation.
void SetSequenceFramesLookup(SequenceFramesLookup lookup) noexcept;
