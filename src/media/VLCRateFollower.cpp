/*
 * Turns each pair of local and master positions into an action: nothing, a new rate, or a seek
 * together with normal rate. Follow tries its cases in a fixed order: not playing yet, sides
 * swapped, close enough, too far, perhaps transient, and last a stepped rate. Between packets it
 * keeps the current rate, the signed steps behind it and the last recorded difference. That state
 * is updated as if the action had already taken effect, so the caller has to apply what is
 * returned.
 */
#include "VLCRateFollower.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "log.h"

namespace {

// Compared with <=, so 30 ms is the smallest gap that is acted on.
constexpr int CLOSE_ENOUGH_MS = 29;
constexpr int JUMP_BEYOND_MS = 10000;
constexpr int TRANSIENT_MS = 99;
constexpr size_t HISTORY_SIZE = 20;

// Cuts off rather than rounds: 0.9996 counts as 999, not 1000.
int thousandths(float rate) {
    return static_cast<int>(rate * 1000);
}

} // namespace

// The sum is adjusted along with the deque; the 21st entry pushes out the oldest.
void VLCRateFollower::remember(float rate) {
    m_history.push_back(rate);
    m_historySum += rate;
    if (m_history.size() > HISTORY_SIZE) {
        m_historySum -= m_history.front();
        m_history.pop_front();
    }
}

void VLCRateFollower::resetHistory() {
    m_history.assign(1, 1.0f);
    m_historySum = 1.0f;
}

VLCRateFollower::Action VLCRateFollower::Follow(float local, float master) {
    Action action;
    if (local < 0.01f) {
        LogDebug(VB_MEDIAOUT, "Can't adjust speed if not playing yet (%0.3f/%0.3f)\n", master, local);
        return action;
    }
    if (m_history.empty()) {
        resetHistory();
    }
    const int localMs = static_cast<int>(local * 1000);
    const int masterMs = static_cast<int>(master * 1000);
    const int diff = localMs - masterMs;
    const int absDiff = std::abs(diff);
    const int sign = diff < 0 ? -1 : 1;
    if (local < 1.0f || absDiff > 3000) {
        LogDebug(VB_MEDIAOUT, "Diff: %d\tMaster: %0.3f  Local: %0.3f  Rate: %0.3f\n", diff, master, local, m_rate);
    } else {
        LogExcess(VB_MEDIAOUT, "Diff: %d\tMaster: %0.3f  Local: %0.3f  Rate: %0.3f\n", diff, master, local, m_rate);
    }

    // A recorded difference of 0 has no side, so nothing flips from it. The starting value -1
    // makes a first packet with diff 500 count as flipped, but at normal rate that resets nothing
    // and the steps below still run.
    const bool flipped = (m_lastDiff > 0 && diff < 0) || (m_lastDiff < 0 && diff >= 0);
    if (flipped) {
        if (m_rate != 1.0f) {
            LogDebug(VB_MEDIAOUT, "Diff: %d\tFlipped, reset speed to normal\t(%0.3f)\n", diff, m_rate);
            action.setRate = true;
            action.rate = 1.0f;
            resetHistory();
            m_rate = 1.0f;
            m_lastDiff = diff;
            m_rateSteps = 0;
            return action;
        }
        if (absDiff <= CLOSE_ENOUGH_MS) {
            return action;
        }
    } else if (absDiff <= CLOSE_ENOUGH_MS) {
        if (m_rate == 1.0f) {
            return action;
        }
        LogDebug(VB_MEDIAOUT, "Diff: %d\tVery close, use normal rate\t(%0.3f)\n", diff, m_rate);
        action.setRate = true;
        action.rate = 1.0f;
        remember(1.0f);
        m_rate = 1.0f;
        m_lastDiff = diff;
        m_rateSteps = 0;
        return action;
    }

    if (absDiff > JUMP_BEYOND_MS) {
        action.seek = true;
        action.seekMs = std::llround(static_cast<double>(master) * 1000.0);
        LogDebug(VB_MEDIAOUT, "Diff: %d\tVery far, jumping to: %0.3f\t(currently at %0.3f)\n", diff, master, local);
        action.setRate = true;
        action.rate = 1.0f;
        remember(1.0f);
        m_rate = 1.0f;
        // Back to the starting value: the gap before the jump says nothing about the position
        // after it.
        m_lastDiff = -1;
        m_rateSteps = 0;
        return action;
    }
    // Reached only after a recorded difference of exactly 0. Storing the new one limits the wait
    // to one packet: a 50 ms gap waits once, a second one goes on to the steps.
    if (absDiff <= TRANSIENT_MS && m_lastDiff == 0) {
        LogDebug(VB_MEDIAOUT, "Diff: %d\tVery close but could be transient, wait till next time\n", diff);
        m_lastDiff = diff;
        return action;
    }

    // Well into the file a step stands for a larger gap, and fewer are used.
    const double divisor = local > 10.0f ? 100.0 : 50.0;
    const double limit = local > 10.0f ? 10.0 : 20.0;
    // Positive when local is ahead. 250 ms ahead gives 250 / 50 = 5 steps at 5 s, but 2.5, rounded
    // to 3, at 15 s.
    const int target = static_cast<int>(std::lround(sign * std::min(absDiff / divisor, limit)));
    LogExcess(VB_MEDIAOUT, "Diff: %d\trateDiffI: %d  data->rateDiff: %d\n", diff, target, m_rateSteps);

    float newRate = m_rate;
    // Only the missing steps are multiplied onto the current rate: going from 0 to 3 steps at
    // normal speed gives 0.98^3, about 0.941.
    if (m_rateSteps > target) {
        for (int i = 0; i < m_rateSteps - target; i++) {
            newRate *= 1.02f;
        }
        LogDebug(VB_MEDIAOUT, "Diff: %d\tSpeedUp  %0.3f/%0.3f [goal/current]\n", diff, newRate, m_rate);
    } else if (m_rateSteps < target) {
        for (int i = 0; i < target - m_rateSteps; i++) {
            newRate *= 0.98f;
        }
        LogDebug(VB_MEDIAOUT, "Diff: %d\tSlowDown %0.3f/%0.3f [goal/current]\n", diff, newRate, m_rate);
    } else {
        LogExcess(VB_MEDIAOUT, "Diff: %d\tno rate change\n", diff);
        return action;
    }
    remember(newRate);

    // A step up and a step down do not cancel: 1.02 * 0.98 is 0.9996. Going from -1 steps to 0
    // therefore ends here, at exactly 1.0.
    if ((newRate > 1.0f && m_rate < 1.0f) || (newRate < 1.0f && m_rate > 1.0f)) {
        // Crossing normal speed: stop at it first.
        m_rateSteps = 0;
        LogExcess(VB_MEDIAOUT,
                  "Diff: %d\toldDiff: %d\tnewRate: %0.3f oldRate: %0.3f avgRate: %0.3f rateSum: %0.3f/%d \n", diff,
                  m_lastDiff, 1.0f, m_rate, m_history.back(), m_historySum, (int)m_history.size());
        if (thousandths(m_rate) != 1000) {
            LogDebug(VB_MEDIAOUT, "Diff: %d\tlibvlc_media_player_set_rate\t(%0.3f)\n", diff, 1.0f);
            action.setRate = true;
            action.rate = 1.0f;
            m_rate = 1.0f;
        }
        m_lastDiff = diff;
        return action;
    }

    LogExcess(VB_MEDIAOUT, "Diff: %d\toldDiff: %d\tnewRate: %0.3f oldRate: %0.3f avgRate: %0.3f rateSum: %0.3f/%d \n",
              diff, m_lastDiff, newRate, m_rate, m_history.back(), m_historySum, (int)m_history.size());
    newRate = std::clamp(newRate, MIN_RATE, MAX_RATE);
    // Too small a change to send; m_rate and m_rateSteps keep describing the rate in use.
    if (thousandths(newRate) == thousandths(m_rate)) {
        m_lastDiff = diff;
        return action;
    }
    LogDebug(VB_MEDIAOUT, "Diff: %d\tlibvlc_media_player_set_rate\t(%0.3f)\n", diff, newRate);
    action.setRate = true;
    action.rate = newRate;
    m_rate = newRate;
    m_rateSteps = newRate == 1.0f ? 0 : target;
    m_lastDiff = diff;
    return action;
}
