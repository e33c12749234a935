/*
 * Runs a configured command as a playlist entry. Init keeps the entry's JSON, StartPlaying hands
 * it to CommandManager and stores the result, and Process finishes the entry once that result is
 * done. A command that throws, gives no result or has already failed ends the entry within
 * StartPlaying.
 */
#include "PlaylistEntryCommand.h"

#include <exception>

#include "ExceptionBoundary.h"
#include "log.h"

PlaylistEntryCommand::PlaylistEntryCommand(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryCommand::PlaylistEntryCommand()\n");
    m_type = "command";
}

PlaylistEntryCommand::~PlaylistEntryCommand() {
}

bool PlaylistEntryCommand::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryCommand::Init()\n");
    m_command = config;
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryCommand::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryCommand::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    // The result of an earlier pass goes first: if run() throws, m_result stays null and the check
    // below finishes the entry.
    m_result.reset();
    CatchAndLog(VB_PLAYLIST, "Exception running playlist command",
                [&] { m_result = CommandManager::INSTANCE.run(m_command); });
    if (!m_result || (m_result->isDone() && m_result->isError())) {
        FinishPlay();
        return 0;
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryCommand::Process() {
    LogDebug(VB_PLAYLIST, "Process()\n");
    // An error that turns up after the start also counts as done, so it finishes the entry like a
    // success.
    if (m_result && m_result->isDone()) {
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryCommand::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryCommand::Stop()\n");
    FinishPlay();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryCommand::Dump() {
    PlaylistEntryBase::Dump();
    // Indexing a JSON text or array by key throws, so anything but an object reads as null here.
    const Json::Value& cmd = m_command.isObject() ? m_command["command"] : Json::Value::nullSingleton();
    LogDebug(VB_PLAYLIST, "Command: %s\n", cmd.isString() ? cmd.asCString() : "");
    const Json::Value& args = m_command.isObject() ? m_command["args"] : Json::Value::nullSingleton();
    if (args.isArray()) {
        for (const auto& a : args) {
            std::string text = a.isString() ? a.asString() : a.toStyledString();
            LogDebug(VB_PLAYLIST, "  \"%s\"\n", text.c_str());
        }
    }
}

Json::Value PlaylistEntryCommand::GetConfig() {
    return m_command;
}
