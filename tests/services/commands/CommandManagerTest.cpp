/*
 * Exercises the command registry and the built-in commands: their descriptions, who owns a
 * command, running one by name or from JSON, and the requests that remote commands build. The
 * manager takes commands over as unique_ptr, while several tests keep a raw pointer to look at the
 * recorded runs, which is valid just as long as the command stays alive. RecordingCommand takes
 * the place of real commands, the URL command included, so a remote request ends up as a
 * comparable string instead of going over the network. Refused input is expected to come back as
 * an error Result that carries a message, not as an exception.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Registrations.h"
#include "common.h"
#include "services/commands/CommandTestSupport.h"

using zuvtest::RecordingCommand;

namespace {

class CommandManagerTest : public ::testing::Test, public zuvtest::CommandManagerFixture {
protected:
    // Refers to the one instance shared by the whole process, so a command registered by a test
    // lands in that registry and not in a private copy.
    CommandManager& cm = CommandManager::INSTANCE;
};

// A golden text that does not parse is reported here together with the text, which is easier to
// trace than an unequal comparison later on. The test carries on after such a failure.
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(LoadJsonFromString(text, v)) << text;
    return v;
}

TEST_F(CommandManagerTest, DescriptorFieldsAppearOnlyWhenSet) {
    struct Described : Command {
        Described() : Command("Described", "Does things") {
            args.emplace_back("plain", "string", "Plain");
            // The fourth argument marks the argument as optional; it is left out for the other
            // two, which are described with "optional": false.
            CommandArg ranged("ranged", "int", "Ranged", true);
            ranged.min = 1;
            ranged.max = 255;
            ranged.defaultValue = "5";
            // A fixed list is set along with a list URL to show that the URL wins: the expected
            // description of this argument has no "contents".
            ranged.contents = { "ignored" };
            ranged.contentListUrl = "api/list";
            args.push_back(ranged);
            CommandArg fixed("fixed", "string", "Fixed");
            fixed.contents = { "a", "b" };
            fixed.adjustable = true;
            fixed.adjustableGetValueURL = "api/value";
            args.push_back(fixed);
        }
        // The test reads just the description and does not run the command, so a null result is
        // enough here.
        std::unique_ptr<Result> run(const std::vector<std::string>&) override { return nullptr; }
    } d;
    // Parsed values are compared, so key order and spacing do not matter, but a surplus or absent
    // key does. "plain" has no "min" or "max" because none was set, "allowBlanks" comes along with
    // a list URL, and a default stays text ("5") even for an int argument.
    Json::Value expected = parse(R"({
        "name": "Described", "description": "Does things",
        "args": [
            {"name": "plain", "type": "string", "description": "Plain", "optional": false},
            {"name": "ranged", "type": "int", "description": "Ranged", "optional": true, "min": 1, "max": 255,
             "contentListUrl": "api/list", "allowBlanks": false, "default": "5"},
            {"name": "fixed", "type": "string", "description": "Fixed", "optional": false, "contents": ["a", "b"],
             "adjustable": true, "adjustableGetValueURL": "api/value"}
        ]})");
    EXPECT_EQ(d.getDescription(), expected);
    RecordingCommand bare("Bare");
    // With no description and no arguments, both keys are left out entirely instead of appearing
    // empty.
    EXPECT_EQ(bare.getDescription(), parse(R"({"name": "Bare"})"));
}

TEST_F(CommandManagerTest, BuiltInDescriptionsMatchGolden) {
    RegisterBuiltInCommands(cm);
    // The table spells out a selection of commands; the others are covered just by the order and
    // the count checked further down.
    struct Case {
        const char* name;
        const char* golden;
    } cases[] = {
        { "Trigger Command Preset",
          R"({"name":"Trigger Command Preset","args":[{"name":"name","type":"datalist","description":"Preset Name",
              "optional":false,"contentListUrl":"api/commandPresets?names=true","allowBlanks":false}]})" },
        { "Trigger Command Preset Slot",
          R"({"name":"Trigger Command Preset Slot","args":[{"name":"slot","type":"int","description":"Preset Slot",
              "optional":false,"min":1,"max":255}]})" },
        { "Trigger Command Preset In Future",
          R"({"name":"Trigger Command Preset In Future","args":[
              {"name":"id","type":"string","description":"Identifier","optional":false},
              {"name":"ms","type":"int","description":"MS In Future","optional":false,"min":0,"max":86400000},
              {"name":"name","type":"datalist","description":"Preset Name","optional":false,
               "contentListUrl":"api/commandPresets?names=true","allowBlanks":false}]})" },
        { "Remote Playlist Start",
          R"({"name":"Remote Playlist Start","args":[
              {"name":"remote","type":"datalist","description":"Remote IP","optional":false,
               "contentListUrl":"api/remotes","allowBlanks":false},
              {"name":"playlist","type":"string","description":"Playlist Name","optional":false},
              {"name":"loop","type":"bool","description":"Loop Effect","optional":false,"default":"true"},
              {"name":"ifNotRunning","type":"bool","description":"If Not Running","optional":false,"default":"false"}]})" },
        { "Effect Start",
          R"({"name":"Effect Start","args":[
              {"name":"effect","type":"string","description":"Effect Name","optional":false,
               "contentListUrl":"api/effects","allowBlanks":false},
              {"name":"startChannel","type":"int","description":"Start Channel","optional":false},
              {"name":"loop","type":"bool","description":"Loop Effect","optional":false,"default":"true"},
              {"name":"bg","type":"bool","description":"Background","optional":false},
              {"name":"ifNotRunning","type":"bool","description":"If Not Running","optional":true,"default":"false"},
              {"name":"Model","type":"string","description":"Model","optional":false,
               "contentListUrl":"api/models?simple=true","allowBlanks":true}]})" },
        { "Effects Stop", R"({"name":"Effects Stop","description":"Stop all running effects."})" },
        { "Run Script",
          R"({"name":"Run Script","args":[
              {"name":"script","type":"string","description":"Script Name","optional":false,
               "contentListUrl":"api/scripts","allowBlanks":false},
              {"name":"args","type":"string","description":"Script Arguments","optional":false,"adjustable":true},
              {"name":"env","type":"string","description":"Environment Variables","optional":false}]})" },
        { "All Lights Off", R"({"name":"All Lights Off","description":"Turn all lights off."})" },
        { "Remote Run Script",
          R"({"name":"Remote Run Script","args":[
              {"name":"remote","type":"datalist","description":"Remote IP","optional":false},
              {"name":"script","type":"string","description":"Script Name","optional":false},
              {"name":"args","type":"string","description":"Script Arguments","optional":false},
              {"name":"env","type":"string","description":"Environment Variables","optional":false}]})" },
    };
    Json::Value all = cm.getDescriptions();
    std::vector<std::string> names;
    for (const auto& d : all) {
        names.push_back(d["name"].asString());
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Counts the listed commands, so registering or dropping a visible built-in means changing
    // this number. A hidden one does not count, because getDescriptions() leaves it out.
    EXPECT_EQ(names.size(), 41u);
    for (const auto& c : cases) {
        // Stays null when no command has the name, which differs from each golden object and so
        // fails with the name shown.
        Json::Value found;
        for (const auto& d : all) {
            if (d["name"].asString() == c.name) {
                found = d;
            }
        }
        EXPECT_EQ(found, parse(c.golden)) << c.name;
    }
}

TEST_F(CommandManagerTest, RegistryReplaceRemoveHiddenAndCleanup) {
    // The commands hold pointers to these flags and set them on destruction, so the flags have to
    // outlive them. Cleanup() further down destroys the remaining commands while the flags still
    // exist.
    std::atomic<bool> firstGone{ false }, secondGone{ false }, gpioGone{ false }, removedGone{ false };
    auto first = std::make_unique<RecordingCommand>("Echo");
    first->destroyed = &firstGone;
    cm.addCommand(std::move(first));
    EXPECT_FALSE(firstGone);
    auto owned = std::make_unique<RecordingCommand>("Echo");
    // Taken before the move, since owned is empty afterwards. The pointer stays valid until
    // Cleanup(), as nothing replaces this second command.
    RecordingCommand* second = owned.get();
    second->destroyed = &secondGone;
    cm.addCommand(std::move(owned));
    EXPECT_TRUE(firstGone) << "a replaced command must not leak";
    EXPECT_EQ(cm.run("Echo", std::vector<std::string>{ "x" })->get(), "x");
    EXPECT_EQ(second->runs.size(), 1u);

    // The second argument hides the command: the list still has one entry, which is "Echo", yet
    // "Hidden" can be run by name.
    cm.addCommand(std::make_unique<RecordingCommand>("Hidden", true));
    EXPECT_EQ(cm.getDescriptions().size(), 1u);
    EXPECT_FALSE(cm.run("Hidden", std::vector<std::string>{})->isError());

    // Every registration is owned: removing one deletes it, GPIO included.
    auto gpio = std::make_unique<RecordingCommand>("GPIO");
    gpio->destroyed = &gpioGone;
    cm.addCommand(std::move(gpio));
    auto removed = std::make_unique<RecordingCommand>("Removed");
    removed->destroyed = &removedGone;
    cm.addCommand(std::move(removed));
    cm.removeCommand("Removed");
    // Removing an unknown name is allowed and has no effect.
    cm.removeCommand("never registered");
    EXPECT_TRUE(removedGone);
    EXPECT_FALSE(cm.hasCommand("Removed"));

    cm.Cleanup();
    EXPECT_TRUE(secondGone);
    EXPECT_TRUE(gpioGone);
    EXPECT_EQ(cm.getDescriptions().size(), 0u);
    // An unknown command gives an error Result rather than a null pointer, so the checks below can
    // dereference it.
    auto r = cm.run("Echo", std::vector<std::string>{});
    EXPECT_TRUE(r->isError());
    EXPECT_EQ(r->get(), "No Command: Echo");
}

// Blocks in run until released, then checks it was not deleted meanwhile.
class BlockingCommand : public Command {
public:
    // Keeps a reference to the test's flag, because the destructor reports through it after the
    // test has given the command away.
    BlockingCommand(std::atomic<bool>& gone) : Command("Block"), m_gone(gone) {}
    ~BlockingCommand() override { m_gone = true; }
    std::unique_ptr<Result> run(const std::vector<std::string>&) override {
        // A promise can be fulfilled once, so an object of this class can be run just once; a
        // second run would throw here.
        entered.set_value();
        release.get_future().wait();
        stillAlive = !m_gone.load();
        return std::make_unique<Result>("done");
    }
    std::promise<void> entered, release;
    std::atomic<bool> stillAlive{ false };

private:
    std::atomic<bool>& m_gone;
};

TEST_F(CommandManagerTest, CleanupNeverDeletesARunningCommand) {
    std::atomic<bool> gone{ false };
    auto* cmd = new BlockingCommand(gone);
    // Fetched before the command is handed over, so the test can wait for the run to begin without
    // touching the command from two threads.
    auto entered = cmd->entered.get_future();
    cm.addCommand(std::unique_ptr<Command>(cmd));
    auto running =
        std::async(std::launch::async, [this] { return cm.run("Block", std::vector<std::string>{})->get(); });
    entered.wait();
    // Has to return while the command is still blocked. The release comes afterwards on this same
    // thread, so a Cleanup() that waited for running commands would hang the test.
    cm.Cleanup();
    EXPECT_FALSE(gone) << "still running on another thread";
    // The registry has already let go of the command, so this pointer is valid solely because the
    // running thread still holds it.
    cmd->release.set_value();
    // Waits for the other thread to finish its run, so the flag is read after that thread has
    // dropped the command.
    EXPECT_EQ(running.get(), "done");
    EXPECT_TRUE(gone) << "deleted by the thread that ran it last";
}

TEST_F(CommandManagerTest, JsonRunsCheckTypesInsteadOfThrowing) {
    auto* echo = new RecordingCommand("Echo");
    cm.addCommand(std::unique_ptr<Command>(echo));
    // The first body shows how arguments become text: numbers and booleans are written out and
    // null turns into an empty string, which gives "1,true,a,2.5," with a trailing comma. Nested
    // arrays and objects are refused. A body without "command" is treated as an empty name, hence
    // "No Command: " with nothing after it, while a name that is not a string has its own message.
    struct Case {
        const char* body;
        bool error;
        const char* text;
    } cases[] = {
        { R"({"command": "Echo", "args": [1, true, "a", 2.5, null]})", false, "1,true,a,2.5," },
        { R"({"command": "Echo"})", false, "" },
        { R"({"command": "Echo", "args": [], "multisyncCommand": false})", false, "" },
        { R"([1])", true, "Invalid command object" },
        { R"("x")", true, "Invalid command object" },
        { R"(null)", true, "Invalid command object" },
        { R"({"command": 5})", true, "Invalid command name" },
        { R"({"command": "Echo", "args": [[1]]})", true, "Invalid arguments for command: Echo" },
        { R"({"command": "Echo", "args": [{"a": 1}]})", true, "Invalid arguments for command: Echo" },
        { R"({"command": "Echo", "args": "x"})", true, "Invalid arguments for command: Echo" },
        { R"({"command": "Echo", "multisyncCommand": "true"})", true, "Invalid multisyncCommand for command: Echo" },
        { R"({"command": "Echo", "multisyncCommand": true, "multisyncHosts": 5})", true,
          "Invalid multisyncHosts for command: Echo" },
        // For every system: sent (this test's namespace has nowhere to send
        // it) and run here as well.
        { R"({"command": "Echo", "args": ["a"], "multisyncCommand": true})", false, "Command Sent" },
        { R"({"args": []})", true, "No Command: " },
        { R"({"command": "Nope"})", true, "No Command: Nope" },
    };
    for (const auto& c : cases) {
        Json::Value v;
        // What counts is the answer of run(), so the load result is not checked; a body that left
        // v null would be refused like the null case.
        LoadJsonFromString(c.body, v);
        auto r = cm.run(v);
        EXPECT_EQ(r->isError(), c.error) << c.body;
        EXPECT_EQ(r->get(), c.text) << c.body;
    }
    // The three plain runs at the top of the table and the one marked for every system make four;
    // the refused bodies add nothing.
    EXPECT_EQ(echo->runs.size(), 4u) << "only the valid runs (one for every system) reach the command";
}

TEST_F(CommandManagerTest, ExceptionsInCommandsBecomeErrors) {
    struct Thrower : Command {
        Thrower() : Command("Throw") {}
        std::unique_ptr<Result> run(const std::vector<std::string>&) override { throw std::runtime_error("x"); }
    };
    cm.addCommand(std::make_unique<Thrower>());
    // Called without a guard: an exception that got out of run() would end the test as a failure
    // before the result is looked at.
    auto r = cm.run("Throw", std::vector<std::string>{});
    EXPECT_TRUE(r->isError());
}

TEST_F(CommandManagerTest, RemoteCommandsPostThroughTheUrlCommand) {
    RegisterBuiltInCommands(cm);
    // Adding a name again replaces and deletes the earlier command, so this has to come after the
    // built-ins. In the other order a built-in of the same name would take its place and leave the
    // pointer dangling.
    auto* url = new RecordingCommand("URL");
    cm.addCommand(std::unique_ptr<Command>(url));
    // The first argument is the host and the remaining ones become the JSON array that is posted,
    // so "host", "Main", "true" sends ["Main","true"]. The command name goes into the path with
    // its spaces written as %20, and an IPv6 address is put in brackets. A surplus argument, an
    // absent or empty host, or a host with a port, path or space is refused.
    struct Case {
        const char* command;
        std::vector<std::string> args;
        const char* posted; // empty: refused without sending
    } cases[] = {
        { "Remote Trigger Command Preset",
          { "10.0.0.2", "Show" },
          "http://10.0.0.2:32322/command/Trigger%20Command%20Preset,POST,[\"Show\"]" },
        { "Remote Trigger Command Preset", { "10.0.0.2", "Show", "extra" }, "" },
        { "Remote Trigger Command Preset Slot",
          { "host", "3" },
          "http://host:32322/command/Trigger%20Command%20Preset%20Slot,POST,[\"3\"]" },
        { "Remote Effect Start", { "host" }, "http://host:32322/command/Effect%20Start,POST,[]" },
        { "Remote Playlist Start",
          { "host", "Main", "true" },
          "http://host:32322/command/Start%20Playlist,POST,[\"Main\",\"true\"]" },
        { "Remote Run Script", {}, "" },
        // Only a host name or an address goes into the URL.
        { "Remote Effect Start", { "::1", "fx" }, "http://[::1]:32322/command/Effect%20Start,POST,[\"fx\"]" },
        { "Remote Effect Stop", { "evil.com/x?" }, "" },
        { "Remote Effect Stop", { "host:8080" }, "" },
        { "Remote Run Script", { "a b" }, "" },
        { "Remote Trigger Command Preset", { "", "Show" }, "" },
    };
    for (const auto& c : cases) {
        // The recorder is shared by all cases, so the number of runs before the call tells whether
        // this case sent something.
        std::size_t before = url->runs.size();
        auto r = cm.run(c.command, c.args);
        if (*c.posted) {
            // Asserted rather than expected, because back() on an empty list would be undefined
            // behaviour.
            ASSERT_EQ(url->runs.size(), before + 1) << c.command;
            // The recorder joins its arguments with commas, so the expected text reads as address,
            // method and body.
            EXPECT_EQ(url->runs.back(), c.posted);
        } else {
            // A refusal has to happen before the URL command is reached, so the count must not
            // move; the error text alone would not show that.
            EXPECT_EQ(url->runs.size(), before) << c.command;
            EXPECT_TRUE(r->isError());
            EXPECT_EQ(r->get(), "Not found");
        }
    }
}

} // namespace
