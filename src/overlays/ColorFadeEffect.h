#pragma once

#include <cstdint>

#include "PixelOverlayEffects.h"

// "Color Fade": fills the model with a colour that fades in from black, is
// held, and fades out to black. Arguments: colour, fade-in ms, fade-out ms.
class ColorFadeEffect : public PixelOverlayEffect {
public:
    ColorFadeEffect();

    using PixelOverlayEffect::apply;
    bool apply(PixelOverlayModel* model, const std::string& autoState, const std::vector<std::string>& args) override;

    class CFRunningEffect : public RunningEffect {
    public:
        CFRunningEffect(PixelOverlayModel* m, uint32_t colour, int32_t fadeIn, int32_t fadeOut, bool autoDisable);

        int32_t update() override;
        const std::string& name() const override;

    private:
        void fillScaled(float factor);

        uint32_t m_colour;
        int64_t m_start;
        int32_t m_fadeIn;
        int32_t m_fadeOut;
        bool m_autoDisable;
        bool m_disablePending = false;
    };
};
