/*
 * Lets overlay models be switched, filled, cleared, given text or given an effect through named
 * commands. Each constructor lists its arguments in the order in which run() later indexes them,
 * so the two must change together. A run() checks the argument count, then takes the models lock,
 * resolves all the names and only then touches a model. Text is the exception: it rearranges its
 * arguments and passes them to the effect command through CommandManager.
 */
#include "PixelOverlayCommands.h"

#include <mutex>

#include "PixelOverlay.h"
#include "PixelOverlayModel.h"
#include "TextEffect.h"
#include "common.h"

namespace {

const char* MODELS_URL = "api/models?simple=true";

std::unique_ptr<Command::Result> error(const std::string& text) {
    return std::make_unique<Command::ErrorResult>(text);
}

// The count is the one received, so Clear without arguments answers "Command needs 1 argument,
// found 0".
std::unique_ptr<Command::Result> countError(const std::string& needs, size_t found) {
    return error("Command needs " + needs + ", found " + std::to_string(found));
}

// The name doubles as the description. The default type takes a list of models; Text passes
// "string" to offer a single one.
Command::CommandArg modelArg(const char* name, const char* type = "multistring") {
    Command::CommandArg a(name, type, name);
    a.contentListUrl = MODELS_URL;
    return a;
}

// The models of a comma-separated list, all of them or none: the first name
// without a model is returned in missing. Under the models lock.
bool lookUp(PixelOverlayManager* manager, const std::string& list, std::vector<PixelOverlayModel*>& models,
            std::string& missing) {
    std::vector<std::string> names = split(list, ',');
    // An empty list becomes one empty name, so it still has to pass getModel() instead of
    // succeeding without having touched a model.
    if (names.empty()) {
        names.emplace_back();
    }
    for (const std::string& name : names) {
        PixelOverlayModel* m = manager->getModel(name);
        if (!m) {
            missing = name;
            return false;
        }
        // A name given twice puts its model in the list twice. After a failure the list may hold
        // the models found so far, so callers return without using it.
        models.push_back(m);
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- State

EnableOverlayCommand::EnableOverlayCommand(PixelOverlayManager* m) : OverlayCommand("Overlay Model State", m) {
    args.push_back(modelArg("Model"));
    args.emplace_back("State", "string", "State");
    args.back().contents = { "Disabled", "Enabled", "Transparent", "TransparentRGB" };
}

std::unique_ptr<Command::Result> EnableOverlayCommand::run(const std::vector<std::string>& a) {
    if (a.size() != 2) {
        return countError("2 arguments", a.size());
    }
    // Held until run() returns, because the pointers lookUp() collects are used after the lookup.
    std::lock_guard<std::mutex> lk(manager->getModelsLock());
    std::vector<PixelOverlayModel*> models;
    std::string missing;
    if (!lookUp(manager, a[0], models, missing)) {
        return error("No model found: " + missing);
    }
    const PixelOverlayState state = PixelOverlayStateFromText(a[1]);
    for (PixelOverlayModel* m : models) {
        m->setState(state);
    }
    return std::make_unique<Command::Result>("Model State Set");
}

// ---------------------------------------------------------------- Fill

FillOverlayCommand::FillOverlayCommand(PixelOverlayManager* m) : OverlayCommand("Overlay Model Fill", m) {
    args.push_back(modelArg("Model"));
    args.emplace_back("State", "string", "State");
    args.back().contents = { "Don't Set", "Enabled", "Transparent", "TransparentRGB" };
    args.emplace_back("Color", "color", "Color");
    args.back().defaultValue = "#FF0000";
}

std::unique_ptr<Command::Result> FillOverlayCommand::run(const std::vector<std::string>& a) {
    if (a.size() != 2 && a.size() != 3) {
        return countError("2 or 3 arguments", a.size());
    }
    // The state is the optional middle argument: with two arguments they are models and colour,
    // and the models keep their state. The colour is last in both forms, hence back() below.
    const std::string state = a.size() == 3 ? a[1] : "Don't Set";
    const std::string& colourText = a.back();
    std::lock_guard<std::mutex> lk(manager->getModelsLock());
    std::vector<PixelOverlayModel*> models;
    std::string missing;
    if (!lookUp(manager, a[0], models, missing)) {
        return error("No model found: " + missing);
    }
    // Read before any model changes, so a bad colour changes none.
    uint32_t c = 0;
    if (!PixelOverlayManager::mapColor(colourText, c)) {
        return error("Invalid color: " + colourText);
    }
    for (PixelOverlayModel* m : models) {
        // The state is set per model before its fill; "Don't Set" skips this step and still fills.
        if (state != "Don't Set") {
            m->setState(PixelOverlayStateFromText(state));
        }
        // The colour is split into bytes from the highest down: 0xFF8000 gives 255, 128, 0.
        m->fillOverlayBuffer((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
        m->flushOverlayBuffer();
    }
    return std::make_unique<Command::Result>("Models Filled");
}

// ---------------------------------------------------------------- Text

TextOverlayCommand::TextOverlayCommand(PixelOverlayManager* m) : OverlayCommand("Overlay Model Text", m) {
    args.push_back(modelArg("Model", "string"));
    TextEffect::addStyleArgs(args);
    args.emplace_back("AutoEnable", "bool", "Auto Enable/Disable Model");
    args.back().defaultValue = "false";
    args.emplace_back("Text", "string", "Text");
    args.back().adjustable = true;
}

std::unique_ptr<Command::Result> TextOverlayCommand::run(const std::vector<std::string>& a) {
    if (a.size() < 8) {
        return countError("9 arguments", a.size());
    }
    // With eight arguments the auto-enable value is absent, so a[7] is the text and "true" stands
    // in for the setting. With nine, a[7] is the setting and a[8] the text.
    const bool nine = a.size() == 9;
    std::vector<std::string> effect = { a[0], nine ? a[7] : "true", "Text" };
    // Copies a[1] to a[6], the six style arguments; the end iterator is exclusive. The finished
    // list is model, auto-enable, "Text", six styles, "0", text: eleven entries, of which the
    // effect command passes the last eight to the effect.
    effect.insert(effect.end(), a.begin() + 1, a.begin() + 7);
    effect.emplace_back("0");
    effect.push_back(nine ? a[8] : a[7]);
    // No lock here: the effect command takes the models lock itself.
    return CommandManager::INSTANCE.run("Overlay Model Effect", effect);
}

// ---------------------------------------------------------------- Clear

ClearOverlayCommand::ClearOverlayCommand(PixelOverlayManager* m) : OverlayCommand("Overlay Model Clear", m) {
    args.push_back(modelArg("Model"));
}

std::unique_ptr<Command::Result> ClearOverlayCommand::run(const std::vector<std::string>& a) {
    if (a.size() != 1) {
        return countError("1 argument", a.size());
    }
    // Covers both the lookup and the clearing, as the collected pointers are used in the loop
    // below.
    std::lock_guard<std::mutex> lk(manager->getModelsLock());
    std::vector<PixelOverlayModel*> models;
    std::string missing;
    if (!lookUp(manager, a[0], models, missing)) {
        return error("No model found: " + missing);
    }
    for (PixelOverlayModel* m : models) {
        m->clear();
    }
    return std::make_unique<Command::Result>("Models Cleared");
}

// ---------------------------------------------------------------- Effect

ApplyEffectOverlayCommand::ApplyEffectOverlayCommand(PixelOverlayManager* m) :
    OverlayCommand("Overlay Model Effect", m) {
    args.push_back(modelArg("Models"));
    args.emplace_back("AutoEnable", "string", "Auto Enable/Disable");
    args.back().contents = { "False", "Enabled", "Transparent", "Transparent RGB" };
    args.back().defaultValue = "Enabled";
    args.emplace_back("Effect", "subcommand", "Effect");
    args.back().contentListUrl = "api/overlays/effects/";
}

// Expects models, auto-enable state and effect name first. Whatever follows belongs to the effect
// and is not checked here.
std::unique_ptr<Command::Result> ApplyEffectOverlayCommand::run(const std::vector<std::string>& a) {
    if (a.size() < 3) {
        return countError("at least 3 arguments", a.size());
    }
    std::lock_guard<std::mutex> lk(manager->getModelsLock());
    std::vector<PixelOverlayModel*> models;
    std::string missing;
    if (!lookUp(manager, a[0], models, missing)) {
        return error("No model found: " + missing);
    }
    // The size check above keeps this range valid; with exactly three arguments it is empty.
    const std::vector<std::string> effectArgs(a.begin() + 3, a.end());
    for (PixelOverlayModel* m : models) {
        // The first model that refuses ends the command with an error. Models earlier in the list
        // have already accepted the effect and are not rolled back.
        if (!m->applyEffect(a[1], a[2], effectArgs)) {
            return error("Could not start effect: " + a[2]);
        }
    }
    return std::make_unique<Command::Result>("Model Effect Started");
}
