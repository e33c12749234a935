#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Commands.h"

class PixelOverlayManager;

// The commands that act on overlay models by name (a comma-separated list
// of models where the argument is a "multistring"). They run on whatever
// thread runs commands and hold the manager's models lock while they use
// the models.
class OverlayCommand : public Command {
public:
    OverlayCommand(const std::string& name, PixelOverlayManager* m) : Command(name), manager(m) {}

protected:
    PixelOverlayManager* manager;
};

// "Overlay Model State": models, state.
class EnableOverlayCommand : public OverlayCommand {
public:
    explicit EnableOverlayCommand(PixelOverlayManager* m);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

// "Overlay Model Fill": models, [state,] colour.
class FillOverlayCommand : public OverlayCommand {
public:
    explicit FillOverlayCommand(PixelOverlayManager* m);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

// "Overlay Model Text": model, colour, font, size, anti-alias, position,
// speed, [auto-enable,] text; runs "Overlay Model Effect" with "Text".
class TextOverlayCommand : public OverlayCommand {
public:
    explicit TextOverlayCommand(PixelOverlayManager* m);
    bool hidden() const override { return true; }
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

// "Overlay Model Clear": models.
class ClearOverlayCommand : public OverlayCommand {
public:
    explicit ClearOverlayCommand(PixelOverlayManager* m);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

// "Overlay Model Effect": models, auto-enable state, effect name, the
// effect's own arguments.
class ApplyEffectOverlayCommand : public OverlayCommand {
public:
    explicit ApplyEffectOverlayCommand(PixelOverlayManager* m);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};
