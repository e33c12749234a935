#pragma once

#include <cstdint>
#include <vector>

#include "PixelOverlayEffects.h"

// "Bars": bands of colour, one a row (up, down) or a column (left, right),
// that pass across the model a number of times in one cycle. Arguments:
// direction, cycle ms, iterations, colour repetitions, colour count and the
// colours.
class BarsEffect : public PixelOverlayEffect {
public:
    BarsEffect();

    using PixelOverlayEffect::apply;
    bool apply(PixelOverlayModel* model, const std::string& autoState, const std::vector<std::string>& args) override;

    class BarsRunningEffect : public RunningEffect {
    public:
        // Direction codes: 0 up, 1 down, 2 left, 3 right.
        BarsRunningEffect(PixelOverlayModel* m, uint32_t direction, int32_t cycleMS, int32_t iterations,
                          std::vector<uint32_t> colours, bool autoDisable);

        int32_t update() override;
        const std::string& name() const override;
        // Draws the bands moved on by the offset (a part of one pass).
        void draw(float offset);

    private:
        uint32_t m_direction;
        int64_t m_start;
        int32_t m_iterations;
        int32_t m_cycleMS;
        std::vector<uint32_t> m_colours;
        bool m_autoDisable;
        bool m_disablePending = false;
    };
};
