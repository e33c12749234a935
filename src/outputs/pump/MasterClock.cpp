#include "MasterClock.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// Below this the difference is the two machines' wake-ups, not a lag.
constexpr int64_t IN_STEP_US = 200;
// An early remote holds its frame up to this long; beyond, it goes back.
constexpr int64_t LONGEST_HOLD_US = 1000000;
// How long a sample stands for the master's timeline.
constexpr int64_t TIMELINE_WINDOW_US = 1000000;
// The slowest a master runs: one following its media stretches its tick to
// twice the sequence's at most.
constexpr double SLOWEST_MASTER = 0.5;

} // namespace

int64_t RemoteTickLateness(int64_t tickUs, int frame, const MasterSample& sample, int frameUs) {
    const int64_t masterTick = sample.receivedAtUs + (int64_t)frame * frameUs - sample.positionUs;
    return tickUs - masterTick;
}

int64_t FramesMissedByLateWake(int64_t lateUs, int64_t intervalUs) {
    if (intervalUs <= 0 || lateUs < intervalUs) {
        return 0;
    }
    return lateUs / intervalUs;
}

TickCorrection CorrectTickTowardsMaster(int64_t latenessUs, int frameUs) {
    TickCorrection c;
    if (frameUs <= 0) {
        return c;
    }
    const int64_t size = std::llabs(latenessUs);
    if (size < IN_STEP_US) {
        return c;
    }
    if (size < frameUs / 2) {
        c.shiftUs = -latenessUs / 2;
        return c;
    }
    if (latenessUs < 0 && size <= LONGEST_HOLD_US) {
        c.shiftUs = size;
        return c;
    }
    // Whole frames, rounded to the nearest, and what is left of a frame.
    int64_t frames = (size + frameUs / 2 - 1) / frameUs;
    if (frames > INT_MAX / 2) {
        frames = INT_MAX / 2;
    }
    const int64_t rest = size - frames * frameUs;
    if (latenessUs > 0) {
        c.frameSkip = (int)frames;
        c.shiftUs = -rest;
    } else {
        c.frameSkip = -(int)frames;
        c.shiftUs = rest;
    }
    return c;
}

MasterSample MasterTimeline::add(const MasterSample& newest) {
    const int64_t start = newest.receivedAtUs - newest.positionUs;
    // Samples older than the window (or from a clock that went back) go.
    size_t kept = 0;
    int64_t earliest = start;
    for (size_t i = 0; i < m_count; ++i) {
        const Seen& s = m_seen[i];
        if (s.receivedAtUs > newest.receivedAtUs || newest.receivedAtUs - s.receivedAtUs > TIMELINE_WINDOW_US) {
            continue;
        }
        m_seen[kept++] = s;
        if (s.startUs < earliest) {
            earliest = s.startUs;
        }
    }
    m_count = kept;
    // A late packet still names a later place than the one before it; a
    // master that went back (a jump, a new show) names an earlier one. One
    // that stood still longer than a remote would hold for is not followed
    // by the old timeline either.
    if (newest.positionUs < m_lastPositionUs || start - earliest > LONGEST_HOLD_US) {
        m_count = 0;
        earliest = start;
    }
    m_lastPositionUs = newest.positionUs;
    // A master that follows its media runs slower than the sequence's rate
    // for seconds at a time (several percent, more on a loaded machine):
    // its position 0 falls later on our clock with each packet, and the
    // earliest sample of the last second would put it a whole second of
    // that drift behind where it is. The drift is the slope between the
    // earliest sample of the window's older half and that of its newer
    // half (each the least delayed of its half); older samples count as
    // that much later for their age. A master that keeps its rate shows
    // none, and a late packet still does not hold the remote back.
    // The newest sample alone does not make the newer half: one late packet
    // is no drift.
    int64_t olderStart = INT64_MAX, olderAt = 0, newerStart = start, newerAt = newest.receivedAtUs;
    size_t newerSeen = 0;
    for (size_t i = 0; i < m_count; ++i) {
        const Seen& s = m_seen[i];
        if (newest.receivedAtUs - s.receivedAtUs > TIMELINE_WINDOW_US / 2) {
            if (s.startUs < olderStart) {
                olderStart = s.startUs;
                olderAt = s.receivedAtUs;
            }
        } else {
            ++newerSeen;
            if (s.startUs < newerStart) {
                newerStart = s.startUs;
                newerAt = s.receivedAtUs;
            }
        }
    }
    double slowness = 0.0;
    if (olderStart != INT64_MAX && newerSeen > 0 && newerAt - olderAt >= TIMELINE_WINDOW_US / 4) {
        slowness = std::clamp((double)(newerStart - olderStart) / (double)(newerAt - olderAt), 0.0, SLOWEST_MASTER);
    }
    if (slowness > 0.0) {
        earliest = start;
        for (size_t i = 0; i < m_count; ++i) {
            const Seen& s = m_seen[i];
            const int64_t aged = s.startUs + (int64_t)(slowness * (double)(newest.receivedAtUs - s.receivedAtUs));
            earliest = std::min(earliest, aged);
        }
    }
    if (m_count == m_seen.size()) {
        // Full of samples younger than the window: the one that puts the
        // master latest says least.
        size_t latest = 0;
        for (size_t i = 1; i < m_count; ++i) {
            if (m_seen[i].startUs > m_seen[latest].startUs) {
                latest = i;
            }
        }
        m_seen[latest] = m_seen[--m_count];
    }
    m_seen[m_count++] = { start, newest.receivedAtUs };
    return { newest.positionUs, earliest + newest.positionUs };
}
