#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"

class PixelOverlayModel;

// One effect instance drawing on one model. The model owns it once it is
// attached (PixelOverlayModel::setRunningEffect) and calls update() under its
// effect lock, on the overlay effect thread or, after a negative result, on
// the channel-output thread right after the next frame.
class RunningEffect {
public:
    explicit RunningEffect(PixelOverlayModel* m) : model(m) {}
    virtual ~RunningEffect() = default;
    RunningEffect(const RunningEffect&) = delete;
    RunningEffect& operator=(const RunningEffect&) = delete;

    // Milliseconds after this call's due time until the next call (> 0), one
    // more call after the next output frame (< 0), or finished (0), after
    // which the model deletes the effect.
    virtual int32_t update() { return 0; }
    virtual const std::string& name() const = 0;

    PixelOverlayModel* const model;
};

// An overlay effect as offered to users: a command whose arguments describe
// the effect's, looked up by name when a model is asked to run it.
class PixelOverlayEffect : public Command {
public:
    explicit PixelOverlayEffect(const std::string& name) : Command(name) {}
    ~PixelOverlayEffect() override = default;

    // Running an effect as a plain command does nothing.
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;

    // Starts the effect on the model; true when it was started. Called on the
    // thread that asked for the effect (HTTP, command, main loop).
    virtual bool apply(PixelOverlayModel* model, bool autoEnable, const std::vector<std::string>& args);
    // The auto-enable state as text: enables unless it is exactly "false".
    virtual bool apply(PixelOverlayModel* model, const std::string& autoState, const std::vector<std::string>& args);

    // The registry, built on first use with the effects of this system and
    // the effect engine's catalogue: names sorted at that point, lookups by
    // exact name. Plug-ins may add and remove their own effects (they keep
    // owning them); nothing else changes it afterwards.
    static const std::list<std::string>& GetPixelOverlayEffects();
    static PixelOverlayEffect* GetPixelOverlayEffect(const std::string& name);
    static void AddPixelOverlayEffect(PixelOverlayEffect* effect);
    static void RemovePixelOverlayEffect(PixelOverlayEffect* effect);
};

// Blanks the model: clears its overlay buffer on every call, once at once
// and once more after the next frame, then disables the model when asked.
// "Stop Effects" runs it; a centred "Text" uses it to end its display.
class StopRunningEffect : public RunningEffect {
public:
    StopRunningEffect(PixelOverlayModel* m, std::string name, bool autoDisable) :
        RunningEffect(m),
        m_name(std::move(name)),
        m_autoDisable(autoDisable) {}

    int32_t update() override;
    const std::string& name() const override { return m_name; }

private:
    bool m_firstStepDone = false;
    std::string m_name;
    bool m_autoDisable;
};

// "Stop Effects": replaces whatever runs on the model by a blank picture.
class StopEffect : public PixelOverlayEffect {
public:
    StopEffect() : PixelOverlayEffect("Stop Effects") {}
    using PixelOverlayEffect::apply;
    bool apply(PixelOverlayModel* model, const std::string& autoState, const std::vector<std::string>& args) override;
};

// What the effects share in reading their argument texts.
namespace overlayargs {

// A decimal integer at the start of the text (leading blanks and a sign
// allowed, anything after the digits ignored). False without digits or
// outside [lo, hi].
bool parseInt(const std::string& text, int64_t lo, int64_t hi, int64_t& value) noexcept;
// The same reading without checks: 0 without digits, cut to the int range.
int lenientInt(const std::string& text) noexcept;
// The auto-enable text names a state other than Disabled.
bool enables(const std::string& autoState) noexcept;

} // namespace overlayargs
