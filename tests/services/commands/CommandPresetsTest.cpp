#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sched.h>
#include <sys/stat.h>

#include <thread>
#include <utility>

#include "Registrations.h"
#include "Timers.h"
#include "Warnings.h"
#include "common.h"
#include "services/commands/CommandTestSupport.h"
#include "settings.h"
#include "support/TestSupport.h"

using zuvtest::RecordingCommand;
using zuvtest::RefusingCommand;
using zuvtest::warningsAbout;

namespace {

class CommandPresetsTest : public ::testing::Test, public zuvtest::CommandManagerFixture {
protected:
    void SetUp() override {
        setZUVMediaDir(media.path());
        mkdir(media.file("config").c_str(), 0755);
        echo = new RecordingCommand("Echo");
        cm.addCommand(std::unique_ptr<Command>(echo));
    }
    void writePresets(const std::string& json) {
        zuvtest::writeFile(media.file("config/commandPresets.json"), json);
        cm.LoadPresets();
    }

    zuvtest::TempDir media;
    CommandManager& cm = CommandManager::INSTANCE;
    RecordingCommand* echo = nullptr;
};

TEST_F(CommandPresetsTest, ConvertsOldEventFilesOnce) {
    mkdir(media.file("events").c_str(), 0755);
    zuvtest::writeFile(media.file("events/01_01.fevt"),
                       R"({"name": "A", "majorId": 1, "minorId": 1, "command": "Echo", "args": ["a"]})");
    zuvtest::writeFile(media.file("events/02_05.fevt"),
                       R"({"name": "B", "majorId": 2, "minorId": 5, "command": "Echo", "args": ["b"]})");
    zuvtest::writeFile(media.file("events/03_01.fevt"), "{ not json");
    zuvtest::writeFile(media.file("events/04_01.fevt"), "[1, 2]");
    zuvtest::writeFile(media.file("events/26_01.fevt"), R"({"name": "C", "command": "Echo"})");
    cm.LoadPresets();

    std::string written = zuvtest::readFile(media.file("config/commandPresets.json"));
    EXPECT_NE(written.find("\n\t\"commands\""), std::string::npos) << "tab indentation: " << written;
    Json::Value file;
    ASSERT_TRUE(LoadJsonFromString(written, file));
    Json::Value expected;
    LoadJsonFromString(R"({"commands": [
        {"name": "A", "command": "Echo", "args": ["a"], "presetSlot": 0},
        {"name": "B", "command": "Echo", "args": ["b"], "presetSlot": 0}]})",
                       expected);
    EXPECT_EQ(file, expected);
    EXPECT_TRUE(FileExists(media.file("events/01_01.fevt"))) << "old files stay";

    cm.TriggerPreset(0);
    EXPECT_EQ(echo->waitFor(2), (std::vector<std::string>{ "a", "b" }));
}

TEST_F(CommandPresetsTest, NoEventsWritesAnEmptyPresetsFile) {
    cm.LoadPresets();
    Json::Value file;
    ASSERT_TRUE(LoadJsonFromFile(media.file("config/commandPresets.json"), file));
    EXPECT_TRUE(file["commands"].isArray());
    EXPECT_EQ(file["commands"].size(), 0u);
    EXPECT_FALSE(cm.TriggerPreset("anything"));
}

TEST_F(CommandPresetsTest, TriggerByNameReplacesKeywordsInFileOrder) {
    writePresets(R"({"commands": [
        {"name": "PLAYLIST_STARTED", "command": "Echo", "args": ["start %PLAYLIST_NAME% now", "%OTHER%", 5]},
        {"name": "Other", "command": "Echo", "args": ["other"]},
        {"name": "PLAYLIST_STARTED", "command": "Echo", "args": ["%PLAYLIST_NAME%"]},
        {"name": "PLAYLIST_STARTED", "command": "Missing", "args": []},
        {"name": "PLAYLIST_STARTED", "command": "Echo", "args": ["last"]}]})");
    EXPECT_TRUE(cm.TriggerPreset("PLAYLIST_STARTED", { { "PLAYLIST_NAME", "Main Show" } }));
    EXPECT_EQ(echo->waitFor(3), (std::vector<std::string>{ "start Main Show now,%OTHER%,5", "Main Show", "last" }));
    EXPECT_FALSE(cm.TriggerPreset("Unknown"));
}

TEST_F(CommandPresetsTest, TriggerBySlotInNameOrderSkippingBadSlots) {
    writePresets(R"({"commands": [
        {"name": "b", "presetSlot": 3, "command": "Echo", "args": ["b3"]},
        {"name": "a", "presetSlot": 3, "command": "Echo", "args": ["a3"]},
        {"name": "a", "presetSlot": 4, "command": "Echo", "args": ["a4"]},
        {"name": "c", "presetSlot": "3", "command": "Echo", "args": ["bad slot"]},
        {"name": "c", "presetSlot": [3], "command": "Echo", "args": ["bad slot"]},
        {"name": "d", "command": "Echo", "args": ["no slot"]},
        {"name": ["x"], "presetSlot": 3, "command": "Echo", "args": ["bad name"]},
        "not an object",
        {"name": "e", "presetSlot": 3, "command": "Echo", "args": "not an array"},
        {"name": "f", "presetSlot": 3, "command": "Echo", "args": ["f3"]}]})");
    cm.TriggerPreset(3);
    cm.TriggerPreset(0);
    EXPECT_EQ(echo->waitFor(4), (std::vector<std::string>{ "a3", "b3", "f3", "no slot" }));
}

TEST_F(CommandPresetsTest, BrokenPresetsFileLeavesTheStoreEmpty) {
    for (const char* text : { "{ broken", "[1]", R"({"commands": "x"})", R"("x")" }) {
        writePresets(text);
        EXPECT_FALSE(cm.TriggerPreset("")) << text;
    }
}

// Presets that cannot be read, or converted presets that cannot be saved
// (a full disk), are user-visible warnings, not only log lines.
TEST_F(CommandPresetsTest, UnreadableOrUnsavedPresetsAreWarnings) {
    auto warned = [](const std::string& text) {
        const auto warnings = WarningHolder::GetWarnings();
        return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
    };
    const std::string file = media.file("config/commandPresets.json");
    writePresets("{ broken");
    EXPECT_TRUE(warned("Could not parse " + file + ". Command presets will not run."));

    std::remove(file.c_str());
    mkdir(media.file("events").c_str(), 0755);
    zuvtest::writeFile(media.file("events/01_01.fevt"), R"({"name": "A", "command": "Echo", "args": ["a"]})");
    zuvtest::withFullDisk(4, [&] { cm.LoadPresets(); });
    EXPECT_FALSE(FileExists(file));
    EXPECT_TRUE(warned("Could not write " + file + ". Converted command presets are not saved."));
    cm.TriggerPreset(0);
    EXPECT_EQ(echo->waitFor(1), std::vector<std::string>{ "a" }) << "they still run this time";
}

TEST_F(CommandPresetsTest, PresetCommandsTriggerByNameAndSlot) {
    RegisterBuiltInCommands(cm);
    writePresets(R"({"commands": [
        {"name": "One", "presetSlot": 7, "command": "Echo", "args": ["one"]},
        {"name": "Two", "presetSlot": 8, "command": "Echo", "args": ["two"]}]})");
    struct Case {
        const char* command;
        std::vector<std::string> args;
        bool error;
        const char* answer;
    } cases[] = {
        { "Trigger Command Preset", { "One" }, false, "Preset Triggered" },
        { "Trigger Command Preset", { "Nope" }, true, "Not found: no command preset is named \"Nope\"" },
        { "Trigger Command Preset", {}, true, "Not found" },
        { "Trigger Command Preset Slot", { "8" }, false, "Preset Triggered" },
        { "Trigger Command Preset Slot", { "99" }, true, "Not found: no command preset has slot 99" },
        { "Trigger Command Preset Slot", { "1", "2" }, true, "Not found" },
        { "Trigger Multiple Command Presets", { "", "Two", "", "One", "", "" }, false, "Presets Triggered" },
        { "Trigger Multiple Command Presets", {}, true, "Not found" },
        { "Trigger Multiple Command Preset Slots", { "7", "" }, false, "Presets Triggered" },
        { "Trigger Multiple Command Preset Slots", {}, true, "Not found" },
        { "Trigger Command Preset In Future", { "id", "10" }, true, "Not found" },
    };
    for (const auto& c : cases) {
        auto r = cm.run(c.command, c.args);
        EXPECT_EQ(r->isError(), c.error) << c.command;
        EXPECT_EQ(r->get(), c.answer) << c.command;
    }
    EXPECT_EQ(echo->waitFor(5), (std::vector<std::string>{ "one", "two", "two", "one", "one" }));
}

TEST_F(CommandPresetsTest, PresetInFutureKeepsOneTimerPerId) {
    RegisterBuiltInCommands(cm);
    ASSERT_FALSE(Timers::INSTANCE.hasTimers());
    int64_t before = GetTimeMS();
    EXPECT_EQ(cm.run("Trigger Command Preset In Future", { "t1", "500000", "One" })->get(), "Timer Started");
    EXPECT_EQ(cm.run("Trigger Command Preset In Future", { "t1", "900000", "One" })->get(), "Timer Started");
    EXPECT_TRUE(Timers::INSTANCE.hasTimers());
    EXPECT_GE(Timers::INSTANCE.nextFireTime(), before + 900000);
    Timers::INSTANCE.stopPeriodicTimer("t1");
    EXPECT_FALSE(Timers::INSTANCE.hasTimers()) << "the second request moved the first timer";
    EXPECT_EQ(cm.run("Trigger Command Preset In Future", { "t2", "10", "" })->get(), "Timer Started");
    EXPECT_FALSE(Timers::INSTANCE.hasTimers()) << "no timer without a preset name";
}

TEST_F(CommandPresetsTest, DueTimerTriggersItsPreset) {
    writePresets(R"({"commands": [{"name": "Later", "command": "Echo", "args": ["later"]}]})");
    const int64_t now = GetTimeMS();
    Timers::INSTANCE.addTimer("later", now - 5, std::string("Later"));
    Timers::INSTANCE.fireTimersInternal(now);
    EXPECT_EQ(echo->waitFor(1), std::vector<std::string>{ "later" });
    EXPECT_FALSE(Timers::INSTANCE.hasTimers()) << "a one-shot timer is gone once fired";
}

bool warned(const std::string& text) {
    const auto warnings = WarningHolder::GetWarnings();
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

// The finished result of a trigger through the command.
struct Answer {
    bool error;
    int status;
    std::string text;
};
Answer trigger(CommandManager& cm, const char* command, const std::string& preset) {
    auto r = cm.run(command, std::vector<std::string>{ preset });
    EXPECT_TRUE(zuvtest::waitFor([&] { return r->isDone(); }, std::chrono::seconds(5))) << preset;
    return { r->isError(), r->httpStatus(), r->get() };
}

// The mistakes users make in the presets file, each in one entry of one
// file: read and checked once every command is registered, each is a
// warning that names the file, the preset and the entry (and the command
// meant, where one is close); an entry the file cannot describe is skipped.
// A command sent to other players may be one of theirs and is not checked.
TEST_F(CommandPresetsTest, MistakesInThePresetsFileAreWarnedWithTheirEntry) {
    RegisterBuiltInCommands(cm);
    cm.addCommand(std::make_unique<RefusingCommand>());
    writePresets(R"({"commands": [
        {"name": "Good", "command": "Echo", "args": ["good"]},
        {"name": "Typo", "command": "Ecoh", "args": ["x"]},
        {"name": "NoCommand", "args": ["x"]},
        {"name": "NotText", "command": 5},
        {"name": "BadArgs", "command": "Echo", "args": [["x"]]},
        {"name": "Refused", "command": "Refuse", "args": ["Tree"]},
        {"name": "Case", "command": "volume set", "args": ["50"]},
        {"name": "Far", "command": "Make Coffee"},
        {"name": "Remote", "command": "Theirs Only", "multisyncCommand": true},
        "not an object",
        {"name": 7, "command": "Echo"},
        {"name": "Empty", "command": ""}]})");
    cm.CheckPresets();
    const std::string in = " in commandPresets.json)";
    const char* const skipped = "; the entry is skipped";
    const std::string expected[] = {
        "Command preset \"Typo\" (entry 2" + in + ": unknown command \"Ecoh\" (did you mean \"Echo\"?)" + skipped,
        "Command preset \"NoCommand\" (entry 3" + in + ": no \"command\"" + skipped,
        "Command preset \"NotText\" (entry 4" + in + ": \"command\" is not text" + skipped,
        "Command preset \"BadArgs\" (entry 5" + in + ": \"args\" is not a list of texts" + skipped,
        "Command preset \"Case\" (entry 7" + in + ": unknown command \"volume set\" (did you mean \"Volume Set\"?)" +
            skipped,
        "Command preset \"Far\" (entry 8" + in + ": unknown command \"Make Coffee\"" + skipped,
        "Entry 10 in commandPresets.json is not a command object; it is skipped",
        "Entry 11 in commandPresets.json: \"name\" is not text; the entry is skipped",
        "Command preset \"Empty\" (entry 12" + in + ": no \"command\"" + skipped,
    };
    for (const auto& w : expected) {
        EXPECT_TRUE(warned(w)) << w;
    }
    for (const char* fine : { "\"Good\"", "\"Refused\"", "\"Remote\"" }) {
        EXPECT_EQ(warningsAbout(fine), std::vector<std::string>{}) << fine;
    }
}

// Presets named a little off an event the daemon triggers
// (tests/fixtures/mistakes/commandPresets.json) never run on their own:
// each is warned once, at its first entry, with the event meant. Events'
// own names, countdowns written with three digits, names far from every
// event and names made of an event's whole name, "_" and more
// ("PLAYLIST_STARTED_2", named after it on purpose) stay quiet; a preset
// warned about still runs when triggered by name, and a file without the
// mistakes takes the warnings away.
TEST_F(CommandPresetsTest, PresetsNamedALittleOffAnEventAreWarnedWithTheEventMeant) {
    std::filesystem::copy_file(zuvtest::sourceDir() + "/tests/fixtures/mistakes/commandPresets.json",
                               media.file("config/commandPresets.json"));
    cm.LoadPresets();
    const char* const mistakes[][3] = {
        { "PLAYLIST_START", "1", "PLAYLIST_STARTED" },
        { "SEQUENCE_START", "2", "SEQUENCE_STARTED" },
        { "playlist_stopped", "3", "PLAYLIST_STOPPED" },
        { "MEDIA_STOPED", "4", "MEDIA_STOPPED" },
        { "PLAYLIST_START_TMINUS_60", "5", "PLAYLIST_START_TMINUS_060" },
        { "ZUVD_STARTUP", "22", "ZUVD_STARTED" },
        { "PLAYLIST_STARTED_", "23", "PLAYLIST_STARTED" },
    };
    std::vector<std::string> expected;
    for (const auto& [name, entry, meant] : mistakes) {
        expected.push_back("Command preset \"" + std::string(name) + "\" (entry " + entry +
                           " in commandPresets.json): no event has this name, so only a trigger by name runs it; did "
                           "you mean \"" +
                           meant + "\"?");
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> warned = warningsAbout("no event has this name");
    std::sort(warned.begin(), warned.end());
    EXPECT_EQ(warned, expected);

    EXPECT_TRUE(cm.TriggerPreset("PLAYLIST_START", { { "PLAYLIST_NAME", "show" } }));
    EXPECT_EQ(echo->waitFor(2), (std::vector<std::string>{ "show", "again" }));

    writePresets(R"({"commands": [{"name": "PLAYLIST_STARTED", "command": "Echo", "args": ["x"]}]})");
    EXPECT_EQ(warningsAbout("no event has this name"), std::vector<std::string>{});
}

// A trigger of a preset none of whose commands could run answers a failure
// with the reasons; where some ran, it answers as triggered and warns about
// the others. The answer waits for a command's own refusal.
TEST_F(CommandPresetsTest, APresetThatCanDoNothingIsNoSuccess) {
    RegisterBuiltInCommands(cm);
    cm.addCommand(std::make_unique<RefusingCommand>());
    writePresets(R"({"commands": [
        {"name": "Fine", "presetSlot": 5, "command": "Echo", "args": ["fine"]},
        {"name": "Misspelt", "command": "Ech", "args": ["x"]},
        {"name": "Nothing", "presetSlot": 6, "args": ["x"]},
        {"name": "NoModel", "command": "Refuse", "args": ["Tree"]},
        {"name": "NoModel", "command": "Refuse", "args": ["Bush"]},
        {"name": "Some", "command": "Refuse", "args": ["Porch"]},
        {"name": "Some", "command": "Echo", "args": ["some"]},
        {"name": "Some", "command": "Nope Command"}]})");
    const std::string in = " in commandPresets.json)";
    struct Case {
        const char* command;
        const char* preset;
        Answer answer;
    } cases[] = {
        { "Trigger Command Preset", "Fine", { false, 200, "Preset Triggered" } },
        { "Trigger Command Preset",
          "Misspelt",
          { true, 500,
            "Command preset \"Misspelt\" (entry 2" + in + ": unknown command \"Ech\" (did you mean \"Echo\"?)" } },
        { "Trigger Command Preset",
          "Nothing",
          { true, 500, "Command preset \"Nothing\" (entry 3" + in + ": no \"command\"" } },
        { "Trigger Command Preset",
          "NoModel",
          { true, 500,
            "Command preset \"NoModel\" (entry 4" + in + ": \"Refuse\" failed: No model found: Tree; " +
                "Command preset \"NoModel\" (entry 5" + in + ": \"Refuse\" failed: No model found: Bush" } },
        { "Trigger Command Preset", "Some", { false, 200, "Preset Triggered" } },
        { "Trigger Command Preset Slot", "5", { false, 200, "Preset Triggered" } },
        { "Trigger Command Preset Slot",
          "6",
          { true, 500, "Command preset \"Nothing\" (entry 3" + in + ": no \"command\"" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.preset);
        const Answer a = trigger(cm, c.command, c.preset);
        EXPECT_EQ(a.error, c.answer.error);
        EXPECT_EQ(a.status, c.answer.status);
        EXPECT_EQ(a.text, c.answer.text);
    }
    EXPECT_EQ(echo->waitFor(3), (std::vector<std::string>{ "fine", "some", "fine" }));
    // What did not run of the preset that answered as triggered is warned.
    for (const std::string& w :
         { "Command preset \"Some\" (entry 6" + in + ": \"Refuse\" failed: No model found: Porch",
           "Command preset \"Some\" (entry 8" + in + ": unknown command \"Nope Command\"; the entry is skipped",
           "Command preset \"NoModel\" (entry 5" + in + ": \"Refuse\" failed: No model found: Bush" }) {
        EXPECT_TRUE(zuvtest::waitFor([&] { return warned(w); }, std::chrono::seconds(5))) << w;
    }
}

// A plug-in may register its commands after the presets are read: its
// commands are not warned about once it has, and a warning raised while it
// had not is withdrawn when it does.
TEST_F(CommandPresetsTest, ACommandRegisteredLaterWithdrawsItsWarning) {
    writePresets(R"({"commands": [{"name": "Late", "command": "Plugin Late Command", "args": ["late"]}]})");
    const std::string warning = "Command preset \"Late\" (entry 1 in commandPresets.json): unknown command "
                                "\"Plugin Late Command\"; the entry is skipped";
    cm.CheckPresets();
    EXPECT_TRUE(warned(warning));
    auto* late = new RecordingCommand("Plugin Late Command");
    cm.addCommand(std::unique_ptr<Command>(late));
    EXPECT_FALSE(warned(warning));
    EXPECT_TRUE(cm.TriggerPreset("Late"));
    EXPECT_EQ(late->waitFor(1), std::vector<std::string>{ "late" });

    // Checked before it registers, it is no warning.
    writePresets(R"({"commands": [{"name": "Early", "command": "Plugin Late Command"}]})");
    cm.CheckPresets();
    EXPECT_EQ(warningsAbout("\"Early\""), std::vector<std::string>{});
}

// Blocks in run until the test releases it.
struct SlowCommand : Command {
    SlowCommand(std::shared_future<void> r) : Command("Slow"), release(std::move(r)) {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        release.wait();
        return std::make_unique<Result>("");
    }
    std::shared_future<void> release;
};

// A preset whose command blocks (an HTTP request, say) must not hold up the
// thread that triggered it, such as the channel-output thread.
TEST_F(CommandPresetsTest, TriggeringDoesNotWaitForBlockingCommands) {
    std::promise<void> release;
    cm.addCommand(std::make_unique<SlowCommand>(release.get_future().share()));
    writePresets(R"({"commands": [
        {"name": "P", "command": "Slow"}, {"name": "P", "command": "Echo", "args": ["after"]}]})");
    EXPECT_TRUE(cm.TriggerPreset("P"));
    EXPECT_TRUE(echo->runs.empty()) << "runs in order, after the slow command";
    release.set_value();
    EXPECT_EQ(echo->waitFor(1), std::vector<std::string>{ "after" });
}

// Records the scheduling of the thread it runs on, as the kernel has it.
class SchedulingCommand : public Command {
public:
    SchedulingCommand() : Command("Scheduling") {}
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        sched_param param{};
        sched_getparam(0, &param);
        seen.set_value({ sched_getscheduler(0), param.sched_priority });
        return std::make_unique<Result>("");
    }
    std::promise<std::pair<int, int>> seen;
};

// Frame-bound presets are triggered on the channel-output thread, which runs
// real-time when the daemon does: the preset thread it starts runs their
// commands at the daemon's own scheduling, not at the output thread's.
TEST_F(CommandPresetsTest, PresetsTriggeredFromARealTimeThreadRunAtTheDaemonsScheduling) {
    auto command = std::make_unique<SchedulingCommand>();
    std::future<std::pair<int, int>> seen = command->seen.get_future();
    cm.addCommand(std::move(command));
    writePresets(R"({"commands": [{"name": "FRAME", "command": "Scheduling"}]})");
    sched_param mainParam{};
    sched_getparam(0, &mainParam);
    const std::pair<int, int> daemon{ sched_getscheduler(0), mainParam.sched_priority };

    bool permitted = true;
    bool triggered = false;
    std::thread outputThread([&] {
        sched_param param{};
        param.sched_priority = 3;
        if (sched_setscheduler(0, SCHED_RR, &param) != 0) {
            permitted = false;
            return;
        }
        triggered = cm.TriggerPreset("FRAME");
    });
    outputThread.join();
    if (!permitted) {
        GTEST_SKIP() << "SCHED_RR is not permitted here (no CAP_SYS_NICE and `ulimit -r` is 0): nothing to check";
    }
    ASSERT_TRUE(triggered);
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(seen.get(), daemon);
}

// At shutdown the daemon waits for ZUVD_STOPPED's commands before it closes
// the subsystems they use, for a limited time.
TEST_F(CommandPresetsTest, WaitForPresetsReturnsOnceTheQueueHasRun) {
    cm.WaitForPresets(); // nothing queued: returns at once
    EXPECT_TRUE(cm.WaitForPresets(std::chrono::milliseconds(0)));
    std::promise<void> release;
    cm.addCommand(std::make_unique<SlowCommand>(release.get_future().share()));
    writePresets(R"({"commands": [
        {"name": "ZUVD_STOPPED", "command": "Slow"},
        {"name": "ZUVD_STOPPED", "command": "Echo", "args": ["last"]}]})");
    EXPECT_TRUE(cm.TriggerPreset("ZUVD_STOPPED"));
    // The limited wait gives up while the slow command holds the queue.
    EXPECT_FALSE(cm.WaitForPresets(std::chrono::milliseconds(100)));
    auto waiter = std::async(std::launch::async, [this] { cm.WaitForPresets(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    auto limited = std::async(std::launch::async, [this] { return cm.WaitForPresets(std::chrono::seconds(60)); });
    release.set_value();
    waiter.get();
    EXPECT_TRUE(limited.get());
    std::lock_guard lock(echo->m);
    EXPECT_EQ(echo->runs, std::vector<std::string>{ "last" });
}

// A preset that triggers itself, directly or through another, runs out
// after a bounded nesting with a warning that names it, instead of keeping
// the preset thread busy and its queue growing for ever.
TEST_F(CommandPresetsTest, PresetsTriggeringThemselvesRunOutWithAWarning) {
    RegisterBuiltInCommands(cm);
    writePresets(R"({"commands": [
        {"name": "Loop", "command": "Echo", "args": ["loop"]},
        {"name": "Loop", "command": "Trigger Command Preset", "args": ["Loop"]},
        {"name": "Loop", "command": "Trigger Command Preset", "args": ["Loop"]},
        {"name": "Ping", "command": "Echo", "args": ["ping"]},
        {"name": "Ping", "command": "Trigger Command Preset", "args": ["Pong"]},
        {"name": "Pong", "command": "Trigger Command Preset", "args": ["Ping"]}]})");
    const int depth = CommandManager::MAX_PRESET_NESTING;
    struct Case {
        const char* preset;
        const char* echoed;
        size_t runs;         // Loop doubles at every level; Ping runs at every other
        const char* refused; // the preset the warning names
    } cases[] = {
        { "Loop", "loop", (size_t(1) << depth) - 1, "\"Loop\"" },
        { "Ping", "ping", size_t(depth + 1) / 2, depth % 2 ? "\"Pong\"" : "\"Ping\"" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        {
            std::lock_guard lock(echo->m);
            echo->runs.clear();
        }
        EXPECT_TRUE(cm.TriggerPreset(c.preset));
        auto waiter = std::async(std::launch::async, [this] { cm.WaitForPresets(); });
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the presets never end";
        std::lock_guard lock(echo->m);
        EXPECT_EQ(echo->runs, std::vector<std::string>(c.runs, c.echoed));
        bool warned = false;
        for (const auto& w : WarningHolder::GetWarnings()) {
            warned = warned || (w.find(c.refused) != std::string::npos && w.find("nest") != std::string::npos);
        }
        EXPECT_TRUE(warned) << "a warning names " << c.refused;
    }
}

// Fan-out beyond the nesting: every run triggers the preset ten times. The
// queue stays bounded and the presets still end.
TEST_F(CommandPresetsTest, ThePresetQueueIsBounded) {
    RegisterBuiltInCommands(cm);
    std::string fan = R"({"name": "Fan", "command": "Echo", "args": ["fan"]})";
    for (int i = 0; i < 10; ++i) {
        fan += R"(, {"name": "Fan", "command": "Trigger Command Preset", "args": ["Fan"]})";
    }
    writePresets(R"({"commands": [)" + fan + "]}");
    EXPECT_TRUE(cm.TriggerPreset("Fan"));
    auto waiter = std::async(std::launch::async, [this] { cm.WaitForPresets(); });
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the presets never end";
    std::lock_guard lock(echo->m);
    EXPECT_GT(echo->runs.size(), 1u);
    EXPECT_LT(echo->runs.size(), 10 * CommandManager::MAX_QUEUED_PRESET_COMMANDS);
}

// At shutdown what the running system queued is dropped; the command being
// run finishes and nothing queued after it runs.
TEST_F(CommandPresetsTest, DroppedPresetCommandsNeverRun) {
    std::promise<void> release;
    cm.addCommand(std::make_unique<SlowCommand>(release.get_future().share()));
    writePresets(R"({"commands": [
        {"name": "P", "command": "Slow"}, {"name": "P", "command": "Echo", "args": ["queued"]}]})");
    EXPECT_TRUE(cm.TriggerPreset("P"));
    cm.DropQueuedPresets();
    release.set_value();
    cm.WaitForPresets();
    writePresets(R"({"commands": [{"name": "Q", "command": "Echo", "args": ["later"]}]})");
    EXPECT_TRUE(cm.TriggerPreset("Q"));
    EXPECT_EQ(echo->waitFor(1), std::vector<std::string>{ "later" });
}

} // namespace
