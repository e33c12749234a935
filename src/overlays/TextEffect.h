#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PixelOverlayEffects.h"

// Moves a picture across a model one pixel a step, through the model's
// overlay buffer; done once the picture has left the model.
class ImageMovementEffect : public RunningEffect {
public:
    // direction: "R2L", "L2R", "B2T", "T2B"; anything else stands still.
    ImageMovementEffect(PixelOverlayModel* m, int x, int y) : RunningEffect(m), m_x(x), m_y(y) {}

    int32_t update() override;

    // Under the model's effect lock: a new picture (RGB rows), speed in
    // pixels a second (1 to 1000) and direction; the position stays.
    void setImage(std::vector<uint8_t> rgb, int width, int height);
    void setMotion(int speed, const std::string& direction, bool autoDisable);
    // Draws the picture at its position into the overlay buffer and flushes.
    void draw();
    int stepMS() const noexcept { return 1000 / m_speed; }
    // The picture's top left corner on the model.
    int getX() const noexcept { return m_x; }
    int getY() const noexcept { return m_y; }

protected:
    bool m_done = false;
    bool m_disablePending = false;
    std::vector<uint8_t> m_image;
    int m_imageHeight = 0;
    int m_imageWidth = 0;
    std::string m_direction;
    int m_x;
    int m_y;
    int m_speed = 1;
    bool m_autoDisable = false;
};

// "Text": renders a message with a font, centred on the model or scrolling
// across it. Arguments: colour, font, size, anti-alias, position, speed in
// pixels a second, duration in seconds (centred text) and the text.
class TextEffect : public PixelOverlayEffect {
public:
    TextEffect();

    using PixelOverlayEffect::apply;
    bool apply(PixelOverlayModel* model, const std::string& autoState, const std::vector<std::string>& args) override;

    // The position as the effect understands it: "Center", "R2L", "L2R",
    // "B2T" or "T2B" ("Right to Left" and the others' long names too).
    // The arguments the text command and the effect share, in their order:
    // colour, font, size, anti-alias, position and scroll speed.
    static void addStyleArgs(std::vector<CommandArg>& args);
    static std::string normalisePosition(const std::string& position);
    // Renders and starts the text; false when it cannot be rendered (an
    // unusable font, a picture too large), the model left as it was.
    static bool doText(PixelOverlayModel* model, const std::string& text, int r, int g, int b, const std::string& font,
                       int fontSize, bool antiAlias, const std::string& position, int pixelsPerSecond,
                       const std::string& autoState, int duration);

    class TextMovementEffect : public ImageMovementEffect {
    public:
        using ImageMovementEffect::ImageMovementEffect;
        const std::string& name() const override;
    };
};
