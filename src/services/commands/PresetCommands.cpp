/*
 * Lets clients start command presets by name, by slot, several at once or after a delay. Each
 * constructor describes the arguments, and run turns their texts into a call on CommandManager or
 * Timers. The two commands that trigger a single preset answer with a result that polls a shared
 * PresetOutcome, so a preset that did something can be told from one whose commands all failed.
 * The multiple and delayed forms keep no outcome and report only that the request was passed on.
 */
#include "PresetCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "LenientInt.h"
#include "Timers.h"
#include "common.h"

namespace {

const char* const PRESET_NAMES_URL = "api/commandPresets?names=true";

Command::CommandArg presetNameArg(const std::string& name, const std::string& description) {
    Command::CommandArg a(name, "datalist", description);
    a.contentListUrl = PRESET_NAMES_URL;
    return a;
}

Command::CommandArg ranged(const std::string& name, const std::string& description, int min, int max) {
    Command::CommandArg a(name, "int", description);
    a.min = min;
    a.max = max;
    return a;
}

// The range guides the user interface; run triggers any slot it is given.
Command::CommandArg slotArg(const std::string& name, const std::string& description) {
    return ranged(name, description, 1, 255);
}

// Answers a call with the wrong number of arguments or an empty name; noSuchPreset is for a
// well-formed request whose preset is absent.
std::unique_ptr<Command::Result> presetNotFound() {
    return std::make_unique<Command::ErrorResult>("Not found");
}

// A preset the request names that the presets file does not hold.
std::unique_ptr<Command::Result> noSuchPreset(const std::string& what) {
    return std::make_unique<Command::ErrorResult>("Not found: " + what, 404);
}

// "Preset Triggered" once one of the triggered commands ran, or when the
// answer has waited long enough for that; when none of them could run, an
// error that says for each why.
class PresetTriggerResult : public Command::Result {
public:
    // The wait is measured from construction: the deadline lies ANSWER_WAIT (900 ms) ahead,
    // however late or often isDone is asked.
    explicit PresetTriggerResult(std::shared_ptr<PresetOutcome> outcome) :
        Result("Preset Triggered"),
        m_outcome(std::move(outcome)),
        m_deadline(std::chrono::steady_clock::now() + PresetOutcome::ANSWER_WAIT) {}

    // Settles once and then keeps its answer. While commands are still pending NothingRan is
    // false, so a result that settles through the deadline stays "Preset Triggered", and a failure
    // reported later no longer changes it. Until this returns true, isError and httpStatus hold
    // only their starting values.
    bool isDone() override {
        if (!m_settled && (m_outcome->Decided() || std::chrono::steady_clock::now() >= m_deadline)) {
            // Fixed from here on, so that the error flag and the text agree.
            m_settled = true;
            if (m_outcome->NothingRan()) {
                m_failed = true;
                m_result = m_outcome->Failures();
            }
        }
        return m_settled;
    }
    bool isError() override { return m_failed; }
    // The request was sound; the presets file is not.
    int httpStatus() override { return m_failed ? 500 : 200; }

private:
    std::shared_ptr<PresetOutcome> m_outcome;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_settled = false;
    bool m_failed = false;
};

} // namespace

// strtoll stops at the first character that does not fit, so "250ms" gives 250, "-5" gives -5 and
// "abc" gives 0.
int64_t commandArgToInt(const std::string& text) {
    return static_cast<int64_t>(strtoll(text.c_str(), nullptr, 10));
}

TriggerPresetCommand::TriggerPresetCommand() : Command("Trigger Command Preset") {
    args.push_back(presetNameArg("name", "Preset Name"));
}

std::unique_ptr<Command::Result> TriggerPresetCommand::run(const std::vector<std::string>& a) {
    if (a.size() != 1) {
        return presetNotFound();
    }
    // Null means that no preset matched. Otherwise the outcome is shared with the side that runs
    // the commands, so it stays valid even if the result is dropped early.
    auto outcome = CommandManager::INSTANCE.TriggerPresetWatched(a[0]);
    if (!outcome) {
        // An empty name is no name: refused as a missing one, which is what
        // the GET form of the request (that cannot carry it) gets.
        if (a[0].empty()) {
            return presetNotFound();
        }
        return noSuchPreset("no command preset is named \"" + LogExcerpt(a[0]) + "\"");
    }
    return std::make_unique<PresetTriggerResult>(std::move(outcome));
}

TriggerPresetSlotCommand::TriggerPresetSlotCommand() : Command("Trigger Command Preset Slot") {
    args.push_back(slotArg("slot", "Preset Slot"));
}

std::unique_ptr<Command::Result> TriggerPresetSlotCommand::run(const std::vector<std::string>& a) {
    if (a.size() != 1) {
        return presetNotFound();
    }
    const int slot = LenientInt(a[0]);
    auto outcome = CommandManager::INSTANCE.TriggerPresetWatched(slot);
    if (!outcome) {
        // Names the number that was parsed, not the text that was sent, so a client can see how
        // its slot was read.
        return noSuchPreset("no command preset has slot " + std::to_string(slot));
    }
    return std::make_unique<PresetTriggerResult>(std::move(outcome));
}

// Name and description come from the same index: i = 2 gives "NameC" and "Preset Name 3". The
// letters string must hold at least as many characters as the loop has rounds.
TriggerMultiplePresetsCommand::TriggerMultiplePresetsCommand() : Command("Trigger Multiple Command Presets") {
    const char* letters = "ABCDEF";
    for (int i = 0; i < 6; i++) {
        args.push_back(presetNameArg(std::string("Name") + letters[i], "Preset Name " + std::to_string(i + 1)));
    }
}

// Takes any number of names, not just the six described, and triggers them in the order given.
// Empty entries are skipped, so a client may leave gaps. No outcome is kept, so the answer does
// not tell which names matched a preset.
std::unique_ptr<Command::Result> TriggerMultiplePresetsCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return presetNotFound();
    }
    for (const auto& name : a) {
        if (!name.empty()) {
            CommandManager::INSTANCE.TriggerPreset(name);
        }
    }
    return std::make_unique<Result>("Presets Triggered");
}

TriggerMultiplePresetSlotsCommand::TriggerMultiplePresetSlotsCommand() :
    Command("Trigger Multiple Command Preset Slots") {
    const char* letters = "ABCD";
    for (int i = 0; i < 4; i++) {
        std::string l(1, letters[i]);
        args.push_back(slotArg("Slot" + l, "Preset Slot " + l));
    }
}

// Works like the form that takes names, with the same skipping of gaps. Only an empty text counts
// as a gap: "0" is still passed on as a slot.
std::unique_ptr<Command::Result> TriggerMultiplePresetSlotsCommand::run(const std::vector<std::string>& a) {
    if (a.empty()) {
        return presetNotFound();
    }
    for (const auto& slot : a) {
        if (!slot.empty()) {
            CommandManager::INSTANCE.TriggerPreset(LenientInt(slot));
        }
    }
    return std::make_unique<Result>("Presets Triggered");
}

TriggerPresetInFutureCommand::TriggerPresetInFutureCommand() : Command("Trigger Command Preset In Future") {
    args.emplace_back("id", "string", "Identifier");
    // The range offered ends at 24 hours (24 * 3600 * 1000 ms); run does not enforce it.
    args.push_back(ranged("ms", "MS In Future", 0, 86400000));
    args.push_back(presetNameArg("name", "Preset Name"));
}

std::unique_ptr<Command::Result> TriggerPresetInFutureCommand::run(const std::vector<std::string>& a) {
    if (a.size() != 3) {
        return presetNotFound();
    }
    // Text without a number gives a delay of 0, which makes the timer due at the current time.
    int64_t delay = commandArgToInt(a[1]);
    int64_t when = 0;
    // Saturates instead of wrapping. A huge delay arrives here already clamped to INT64_MAX, and
    // adding the current time to it would overflow into the distant past. With a clock of 1000, a
    // delay of 5000 gives 6000, while INT64_MAX stays INT64_MAX.
    if (__builtin_add_overflow(GetTimeMS(), delay, &when)) {
        when = delay > 0 ? INT64_MAX : INT64_MIN;
    }
    // The preset name is handed over without a lookup here, so "Timer Started" says nothing about
    // whether such a preset exists.
    Timers::INSTANCE.addTimer(a[0], when, a[2]);
    return std::make_unique<Result>("Timer Started");
}
