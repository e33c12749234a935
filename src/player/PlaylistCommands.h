/*
 * Gives each playlist command a class whose constructor sets its name and describes its arguments,
 * and whose run reads the texts in that same order. A result is returned by unique_ptr, so the
 * caller owns it. The classes add no fields: what is playing is asked of the player at each run,
 * so nothing is remembered here between runs.
 */
#pragma once

#include "Commands.h"

// The playlist commands: each turns its arguments into one call on the
// player and answers with a short text.

class StopPlaylistCommand : public Command {
public:
    StopPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StopGracefullyPlaylistCommand : public Command {
public:
    StopGracefullyPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class RestartPlaylistCommand : public Command {
public:
    RestartPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class NextPlaylistCommand : public Command {
public:
    NextPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class PrevPlaylistCommand : public Command {
public:
    PrevPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// Needs a playlist name; repeat and ifNotRunning read as false when left out.
class StartPlaylistCommand : public Command {
public:
    StartPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// Starts the playlist unless it is the one playing, in which case it stops it in the way the third
// argument names.
class TogglePlaylistCommand : public Command {
public:
    TogglePlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// Needs both a playlist and an item. It is the one command here that may leave the start to the
// schedule.
class StartPlaylistAtCommand : public Command {
public:
    StartPlaylistAtCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class StartPlaylistAtRandomCommand : public Command {
public:
    StartPlaylistAtRandomCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class InsertPlaylistCommand : public Command {
public:
    InsertPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// Shares its name with the player method it calls, which run therefore reaches through
// Player::INSTANCE.
class InsertPlaylistImmediate : public Command {
public:
    InsertPlaylistImmediate();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// Uses either of the two insert calls of the player, with a random start.
class InsertRandomItemFromPlaylistCommand : public Command {
public:
    InsertRandomItemFromPlaylistCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class PlaylistPauseCommand : public Command {
public:
    PlaylistPauseCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class PlaylistResumeCommand : public Command {
public:
    PlaylistResumeCommand();
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
