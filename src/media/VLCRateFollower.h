#pragma once

#include <cstdint>
#include <deque>

// How a remote's libvlc player follows the master's media position: the
// rate moves in 2 % steps towards the master (more steps the further apart,
// fewer once well into the file), falls back to normal speed when the two
// cross or come within 30 ms, and a gap of more than 10 s is jumped.
//
// The follower only decides; the caller applies the action to its player.
class VLCRateFollower {
public:
    struct Action {
        bool setRate = false;
        float rate = 1.0f;
        bool seek = false;
        int64_t seekMs = 0;
    };

    // One media position packet: local and master positions in seconds.
    Action Follow(float localSeconds, float masterSeconds);

    float rate() const noexcept { return m_rate; }
    int lastDifference() const noexcept { return m_lastDiff; }
    int rateSteps() const noexcept { return m_rateSteps; }

    static constexpr float MIN_RATE = 0.5f;
    static constexpr float MAX_RATE = 2.0f;

private:
    void remember(float rate);
    void resetHistory();

    float m_rate = 1.0f;
    int m_lastDiff = -1; // local minus master of the last change, ms
    int m_rateSteps = 0; // signed 2 % steps the rate stands for; positive is slower
    // The last rates chosen, for the diagnostic log only.
    std::deque<float> m_history;
    float m_historySum = 0.0f;
};
