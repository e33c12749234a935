#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PixelOverlayEffects.h"

class WS2812FXExt;

// The effect engine's modes offered as overlay effects ("WLED - " plus the
// mode name), and the native "Blink".
class WLEDEffect : public PixelOverlayEffect {
public:
    explicit WLEDEffect(const std::string& name) : PixelOverlayEffect(name) {}

    // A new list of effects: "Blink", then one effect per mode from id 2 on,
    // reserved ids left out. The caller (the registry) owns them.
    static std::vector<PixelOverlayEffect*> getWLEDEffects();
    // Releases what building the catalogue left; called once, at exit.
    static void cleanupWLEDEffects();
};

// Which engine parameter an argument of an engine effect sets.
enum ArgMapping : int32_t {
    BufferMapping = 0,
    Brightness = 1,
    Speed = 2,
    Intensity = 3,
    Palette = 4,
    Color1 = 5,
    Color2 = 6,
    Color3 = 7,
    Custom1 = 8,
    Custom2 = 9,
    Custom3 = 10,
    Check1 = 11,
    Check2 = 12,
    Check3 = 13,
    Text = 14,
};

// The running form of the engine effects and of Blink: one step per call,
// until a step asks for no further delay.
class WLEDRunningEffect : public RunningEffect {
public:
    WLEDRunningEffect(PixelOverlayModel* m, std::string name) : RunningEffect(m), m_name(std::move(name)) {}

    // On the overlay effect thread, under the model's effect lock.
    int32_t update() override;
    const std::string& name() const override { return m_name; }
    // One step; the delay in ms to the next one, 0 or less to end.
    virtual int32_t doIteration() = 0;

    // Sets the model's state when the auto-enable text names an enabled one;
    // the model is then disabled again when the effect ends.
    void autoEnable(const std::string& autoState);

protected:
    bool m_stopped = false;
    std::string m_name;
    bool m_autoDisable = false;
};

// One engine mode as an overlay effect. Its arguments come from the mode's
// metadata text: buffer mapping, brightness, the mode's sliders, palette,
// colours and, for text modes, the text.
class RawWLEDEffect : public WLEDEffect {
public:
    RawWLEDEffect(const std::string& name, const std::string& modeData, int modeId);

    using PixelOverlayEffect::apply;
    // False, starting nothing, when fewer values than arguments are given.
    bool apply(PixelOverlayModel* model, const std::string& autoState, const std::vector<std::string>& args) override;

    int modeId() const noexcept { return m_modeId; }
    const std::vector<ArgMapping>& mappings() const noexcept { return m_mappings; }

    // The palette names in index order and the buffer-mapping names; built
    // once, released by cleanupWLEDEffects.
    static void fillVectors();
    static const std::vector<std::string>& paletteNames();
    static const std::vector<std::string>& bufferMapNames();
    static void releaseVectors();

    // The default label and mapping of the slider or colour at a position.
    static std::string defaultSliderName(size_t position, ArgMapping& mapping);
    static std::string defaultColorName(size_t position, ArgMapping& mapping, std::string& defaultValue);

    // The engine settings the argument values give, before the strip is made.
    struct Settings {
        int bufferMapping = 0;
        int brightness = 128;
        int speed = 128;
        int intensity = 128;
        uint32_t color1 = 0xFF0000;
        uint32_t color2 = 0x0000FF;
        uint32_t color3 = 0;
        std::string palette = "Default";
        int custom1 = 128;
        int custom2 = 128;
        int custom3 = 128;
        bool check1 = false;
        bool check2 = false;
        bool check3 = false;
        std::string text;

        // Index of the palette name; 0 for a name not in the list.
        int paletteIndex() const;
    };
    // Applies values[k] by mappings[k]; the caller made sure every mapping
    // has its value.
    static Settings mapArguments(const std::vector<ArgMapping>& mappings, const std::vector<std::string>& values);

    class RawWLEDEffectInternal : public WLEDRunningEffect {
    public:
        RawWLEDEffectInternal(PixelOverlayModel* m, const std::string& name, const std::string& autoState,
                              const Settings& settings, int modeId);
        ~RawWLEDEffectInternal() override;

        int32_t doIteration() override;
        WS2812FXExt* strip() const noexcept { return m_strip.get(); }

    private:
        std::unique_ptr<WS2812FXExt> m_strip;
    };

private:
    void addArg(const std::string& name, const std::string& type, ArgMapping mapping, int min = -1, int max = -1,
                const std::string& def = "");

    int m_modeId;
    std::vector<ArgMapping> m_mappings;
};

// "Blink": the model alternates between two colours, the first for a duty
// share of every period.
class BlinkEffect : public WLEDEffect {
public:
    BlinkEffect();

    using PixelOverlayEffect::apply;
    // False, starting nothing, when fewer than five values are given.
    bool apply(PixelOverlayModel* model, const std::string& autoState, const std::vector<std::string>& args) override;

    class BlinkEffectInternal : public WLEDRunningEffect {
    public:
        BlinkEffectInternal(PixelOverlayModel* m, int brightness, int period, int duty, uint32_t on, uint32_t off);
        int32_t doIteration() override;

    private:
        friend class BlinkEffect;
        int m_brightness;
        int m_period;
        int m_duty;
        uint32_t m_on;
        uint32_t m_off;
        bool m_phase = true;
    };
};

// The step delay of engine effects: one channel-output frame, in ms.
int32_t engineFrameDelay() noexcept;
