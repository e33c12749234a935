#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "PlaylistEntryPlace.h"

// The mistakes in the entries of the playlist file <media>/playlists/<name>.json
// and of the playlists it includes (as deep as the loader includes them):
// enabled entries naming a sequence or media file that is not there,
// entries of a type no entry is made of, sections under a key a little off
// theirs, and inclusions of a playlist file that is not there or is no
// valid JSON (named at the including entry, with the line and column). Each
// entry of each file is named once, at its shortest way in; the problem
// reads "sequence file x.vseq does not exist (looked for it in ...)",
// "unknown entry type 'X' (the entry types are: ...)" or "<path> is not
// valid JSON at line 3, column 5: ...". A file of the playlist itself that
// is no valid JSON is one problem without a place; one that is not there
// is none (the scheduler says so). Only reads files: it loads no playlist,
// takes no playlist lock and raises no warning, so that the scheduler can
// ask while it holds its own lock.
std::vector<PlaylistEntryProblems::Problem> FindPlaylistFileProblems(const std::string& name);

// The sections of a playlist file's object that sit under keys a little off
// theirs ("mainplaylist", "Lead In"), whose entries are never played: "the
// key "mainplaylist" is not read, so the entries under it are not played;
// name it "mainPlaylist"", with " of <file>" after the key when file is
// given.
std::vector<std::string> MisnamedSectionProblems(const Json::Value& root, const std::string& file = std::string());

// The commands whose first argument names what the player is to play by
// name: "Start Playlist", "Toggle Playlist", the start-at and insert
// commands.
bool CommandPlaysNamedPlaylist(const std::string& command);

// Why the player would find nothing to play by the name such a command
// gives it: "playlist 'shwo' does not exist (did you mean "show"?)",
// "playlist 'show.json' does not exist (write it without ".json": "show")",
// or the sequence or media file of that name that is not there. Empty when
// the name is found (a playlist file that is there, readable or not).
std::string PlayableNameProblem(const std::string& name);

// The same as the texts of the scheduler's warnings: "Scheduled playlist
// 'show', main entry 2 of playlist 'inner' (included through main entry 4
// of 'show'): ...", or "Scheduled playlist 'show': ..." for its own file.
std::vector<std::string> ScheduledPlaylistWarnings(const std::string& name);
