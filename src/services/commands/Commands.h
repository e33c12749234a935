#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "PresetOutcome.h"
#include "http_resource.h"
#include "resource_table.h"

// A named action the daemon can be asked to perform. Subclasses append their
// argument descriptors in their constructor, in argument order.
class Command {
public:
    class CommandArg {
    public:
        CommandArg(const std::string& n, const std::string& t, const std::string& d, bool opt = false) :
            name(n),
            type(t),
            description(d),
            optional(opt) {}

        std::string name;
        std::string type;
        std::string description;
        bool optional;
        std::string contentListUrl;
        std::vector<std::string> contents;
        bool allowBlanks = false;
        int min = -1;
        int max = -1;
        std::string defaultValue;
        std::string adjustableGetValueURL;
        bool adjustable = false;
    };

    class Result {
    public:
        explicit Result(const std::string& r) : m_result(r) {}
        virtual ~Result() {}

        virtual bool isDone() { return true; }
        virtual bool isError() { return false; }
        virtual const std::string& get() { return m_result; }
        virtual const std::string& contentType() { return m_contentType; }
        // The HTTP status the command API answers a finished result with.
        virtual int httpStatus() { return isError() ? 500 : 200; }

    protected:
        std::string m_result;
        std::string m_contentType = "text/plain";
    };

    // A refusal. The status tells the HTTP caller what kind: 400 for input
    // the command cannot use, 404 for something named that does not exist,
    // 500 for everything else.
    class ErrorResult : public Result {
    public:
        explicit ErrorResult(const std::string& r, int status = 500) : Result(r), m_status(status) {}
        bool isError() override { return true; }
        int httpStatus() override { return m_status; }

    private:
        int m_status;
    };

    explicit Command(const std::string& n) : name(n) {}
    Command(const std::string& n, const std::string& descript) : name(n), description(descript) {}

    virtual ~Command() {}
    virtual Json::Value getDescription();
    virtual bool hidden() const { return false; }
    // Returns a newly allocated result that the caller owns.
    virtual std::unique_ptr<Result> run(const std::vector<std::string>& args) = 0;

    const std::string name;
    std::vector<CommandArg> args;
    const std::string description;
};

// How many letters a name may be off the one meant for a "did you mean":
// one in four, and at least one; 0 for an empty name or a text too long to
// be a misspelt name.
size_t SimilarNameAllowance(const std::string& name);

// The registry of commands, the command presets and the HTTP resource of the
// command API ("/command", "/commands", "/commandPresets").
//
// Thread safety: commands are registered at start and removed at shutdown but
// run from many threads in between; the registry and the preset store are
// guarded, and a command being run is kept alive until its run returns, so
// Cleanup or a replacement never deletes a command under a running thread.
// Presets run on their own thread ("ZUV-Presets"), in trigger order, so a
// command that blocks (an HTTP request, a child process) never stalls the
// channel-output thread or the main loop that triggered it. That thread
// also reports the preset commands that could not run, as warnings that
// name the preset and its entry in the presets file.
//
// Lock order: presetsLock before commandsLock; presetWarningsLock is taken
// alone.
class CommandManager : public httpserver::http_resource {
public:
    static CommandManager INSTANCE;

    CommandManager();
    ~CommandManager() override;
    CommandManager(const CommandManager&) = delete;
    CommandManager& operator=(const CommandManager&) = delete;

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    // Which of them answer from memory: the command list and descriptions.
    // Running a command (a script, a request to another system) and reading
    // the presets file may take long.
    static httpserver::answer_time AnswerTime(const httpserver::http_request& req);

    virtual std::unique_ptr<Command::Result> run(const std::string& command, const std::vector<std::string>& args);
    virtual std::unique_ptr<Command::Result> run(const std::string& command, const Json::Value& argsArray);
    virtual std::unique_ptr<Command::Result> run(const Json::Value& command);
    virtual std::unique_ptr<Command::Result> runRemoteCommand(const std::string& remote, const std::string& cmd,
                                                              const std::vector<std::string>& args);

    // Takes ownership. A command already registered under the name is
    // replaced and deleted once no thread runs it any more.
    void addCommand(std::unique_ptr<Command> cmd);
    // Drops the registration; the command is deleted once no thread runs it
    // any more.
    void removeCommand(const std::string& cmdName);
    bool hasCommand(const std::string& cmdName) const { return findCommand(cmdName) != nullptr; }

    Json::Value getDescriptions();
    // getDescriptions as the text GET /commands answers with, built once
    // for each set of registered commands: a command's description is fixed
    // when it is made, and building and writing them all for every request
    // cost more than everything else the request does.
    std::string getDescriptionsText();

    // Registers the built-in commands on each Init; installed by the daemon.
    using Registration = void (*)(CommandManager&);
    static void SetBuiltInCommands(Registration registration);
    void Init();
    void Cleanup();

    // By slot: false when no preset command has that slot (nothing runs).
    bool TriggerPreset(int slot, const std::map<std::string, std::string>& keywords);
    bool TriggerPreset(int slot);
    bool TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords);
    bool TriggerPreset(const std::string& name);
    // The same, for a caller that answers for the trigger: what becomes of
    // the commands, or null when no preset has that name or slot.
    std::shared_ptr<PresetOutcome> TriggerPresetWatched(const std::string& name);
    std::shared_ptr<PresetOutcome> TriggerPresetWatched(int slot);

    // Reads the presets file; an entry that cannot run as written (no
    // "command", arguments that are no texts) is a warning, and so is a
    // preset named a little off an event the daemon triggers
    // (PresetEvent::MeantEventName).
    void LoadPresets();
    // Warns about every preset command that names no registered command,
    // with the registered name it is nearest to. The daemon calls it once
    // every part has registered its commands (plug-ins and overlay models
    // among them); a command registered later withdraws the warnings about
    // its name. A command sent to the other players is not checked: it may
    // be one of theirs.
    void CheckPresets();
    // The registered command nearest to the name, letter case aside and a
    // few letters off at most; empty when none is that near.
    std::string SimilarCommandName(const std::string& name) const;
    // The arguments given to a registered command's true-or-false ("bool")
    // arguments that are none of "true", "1", "false" and "0" (the commands
    // take "true" and "1" for true, "yes" and "on" for false): "argument 2
    // (Repeat) is "yes", which is no true-or-false value: write ...". None
    // for an unknown command; an empty text (false) is left alone: forms
    // leave it for an argument not filled in.
    std::vector<std::string> BoolArgumentProblems(const std::string& command, const Json::Value& args) const;
    // Blocks until every preset command triggered so far has run. The daemon
    // calls it after ZUVD_STOPPED so those commands finish before the
    // subsystems they use are closed. Returns at once on the preset thread.
    void WaitForPresets();
    // The same, giving up after the limit: false when commands still run or
    // wait then.
    bool WaitForPresets(std::chrono::milliseconds limit);
    // Forgets the preset commands queued and not yet started; the one being
    // run finishes. Shutdown calls it so that a backlog never delays it.
    void DropQueuedPresets();

    // A preset run by a preset's command, directly or through a cycle, is
    // one level deeper; deeper than this it is refused with a warning.
    static constexpr int MAX_PRESET_NESTING = 8;
    // Preset commands waiting to run; beyond this, triggers are refused.
    static constexpr size_t MAX_QUEUED_PRESET_COMMANDS = 1000;
    Json::Value ReplaceCommandKeywords(Json::Value cmd, const std::map<std::string, std::string>& keywords);

    // The event-bus handler for "/set/command" and "/set/command/#".
    void handleCommandTopic(const std::string& topic, const std::string& payload);

private:
    std::shared_ptr<Command> findCommand(const std::string& name) const;
    std::shared_ptr<httpserver::http_response> runForHttp(const std::string& name, const std::vector<std::string>& args,
                                                          bool forPost);
    // One command object of the presets file and its place there.
    struct PresetEntry {
        Json::Value command;
        int entry; // from 1, in the file's "commands"
    };
    struct QueuedPresetCommand {
        Json::Value command; // keywords replaced
        int nesting;         // 1 for a preset triggered from outside a preset
        std::string preset;
        int entry;
        std::shared_ptr<PresetOutcome> outcome;
        // Whether the entry was checked for what keeps it from running, and
        // what does (no such command, no "command"): the preset thread only
        // reports that.
        bool checked = false;
        std::string problem;
        std::string unknownCommand; // the name the problem is about, if any
    };
    // What keeps an entry from running that is known without running it;
    // empty when nothing does.
    std::string entryProblem(const Json::Value& command, std::string& unknownCommand) const;
    // Looks for the entry's problem and reports it to the outcome.
    void checkEntry(QueuedPresetCommand& command) const;
    // Queues the commands a trigger picked (in order), checked at once for
    // a caller that watches the outcome; null when there are none.
    std::shared_ptr<PresetOutcome> triggerCommands(std::vector<QueuedPresetCommand>&& picked, bool watched);
    std::vector<QueuedPresetCommand> presetCommandsNamed(const std::string& name,
                                                         const std::map<std::string, std::string>& keywords);
    std::vector<QueuedPresetCommand> presetCommandsOfSlot(int slot, const std::map<std::string, std::string>& keywords);
    // Queues the commands one nesting level below the calling thread's, or
    // refuses them with a warning (too deep, or the queue is full).
    void queuePresetCommands(std::vector<QueuedPresetCommand>&& commands);
    void runPresetCommand(QueuedPresetCommand& command);
    void reportEntryProblem(const QueuedPresetCommand& command);
    void presetThreadBody();
    void stopPresetThread();

    // Presets by name (byte order), each with its commands in file order.
    std::map<std::string, std::vector<PresetEntry>> presets;
    mutable std::shared_mutex presetsLock;

    // Warnings about presets that name commands nobody has registered, by
    // that command's name (those of the file's reading are its reading's).
    std::mutex presetWarningsLock;
    std::map<std::string, std::set<std::string>> unknownCommandWarnings;

    std::map<std::string, std::shared_ptr<Command>> commands;
    mutable std::shared_mutex commandsLock;
    // Counts changes of the registrations (under commandsLock, written).
    uint64_t commandsGeneration = 0;

    std::mutex descriptionsTextLock;
    uint64_t descriptionsTextGeneration = UINT64_MAX; // of descriptionsText
    std::string descriptionsText;

    std::mutex presetQueueLock;
    std::condition_variable presetQueueSignal;
    std::condition_variable presetIdleSignal;
    std::deque<QueuedPresetCommand> presetQueue;
    bool presetRunning = false;
    bool presetThreadStop = false;
    std::thread presetThread;
};
