#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Where a remote's ticks fall against its master's. A master's sync packet
// leaves at the start of the tick that sends the frame it names, so the
// packet's receive time marks that tick on the remote's own clock, give or
// take the network. The remote lines its ticks up with the master's from
// there on: the same frame goes out at the same moment.

struct MasterSample {
    int64_t positionUs = 0;   // the master's position in the sequence at its tick
    int64_t receivedAtUs = 0; // steady clock, when the packet arrived
};

// How late a remote whose tick at tickUs (steady clock) sends the frame
// `frame` is against the master of the sample, in microseconds; negative
// when it is early.
int64_t RemoteTickLateness(int64_t tickUs, int frame, const MasterSample& sample, int frameUs);

// How many frames went by unserved while a pass that keeps a timeline (a
// master's, or a remote's that follows one) woke `lateUs` after its own
// tick: 0 while the frame it holds is still the newest one due; from a
// whole frame late on, that frame and the ones due since are behind and
// the pass goes on with the frame of the next tick. `frameUs` is the
// sequence's frame period, never a tick a correction has stretched or
// shortened: the timeline moves on at the sequence's rate.
int64_t FramesMissedByLateWake(int64_t lateUs, int64_t frameUs);

struct TickCorrection {
    int64_t shiftUs = 0; // added to the tick (negative: sooner)
    int frameSkip = 0;   // for FrameSkip after that tick's frame: > 0 skips, < 0 goes back
};

// What a remote that is `latenessUs` late does at its next tick. Within
// half a frame it moves half the way, so that one late wake-up of the
// master (which delays its packet but not its later frames) does not drag
// the remote after it for long; beyond that it moves the whole way at
// once: the tick moves by at most half a frame and whole frames are
// skipped. When early it waits (holds its frame) up to a second, beyond
// that goes back.
TickCorrection CorrectTickTowardsMaster(int64_t latenessUs, int frameUs);

// The master's timeline as a remote's recent samples show it. A packet that
// left the master late (its thread lost the processor after it read its
// position) or that the network held arrives late, and makes the master
// look later than it is; none arrives early. Of the samples of the last
// second, the one that puts the master earliest is the truest, so one late
// packet cannot hold the remote back. A master that went back (a new show,
// a jump) names an earlier place than before and is followed at once, as is
// one that stood still for more than a second; a shorter stand is followed
// once the earlier samples are a second old. A master that runs slower
// than its sequence's rate (one following its media) is followed at its own
// pace: the older samples are aged by the drift the window shows.
class MasterTimeline {
public:
    // The sample to line the ticks up with, given the newest one.
    MasterSample add(const MasterSample& newest);
    void reset() {
        m_count = 0;
        m_lastPositionUs = INT64_MIN;
    }

private:
    struct Seen {
        int64_t startUs; // when the master's position 0 was, on our clock
        int64_t receivedAtUs;
    };
    std::array<Seen, 32> m_seen{};
    size_t m_count = 0;
    int64_t m_lastPositionUs = INT64_MIN;
};
