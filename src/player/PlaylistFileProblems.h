#pragma once

#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "PlaylistEntryPlace.h"

// The mistakes in the entries of the playlist file <media>/playlists/<name>.json
// and of the playlists it includes (as deep as the loader includes them;
// an inclusion switched off includes nothing):
// enabled entries naming a sequence or media file that is not there,
// entries of a type no entry is made of, the mistakes of an entry's own
// keys (PlaylistEntryKeyProblems) and of an inclusion's name, sections under
// a key a little off theirs, inclusions that loop back or go deeper than
// the loader follows them, and inclusions of a playlist file that is not
// there or is no valid JSON (named at the including entry, with the line
// and column). Each entry of each file is named once, at its shortest way
// in; the problem reads "sequence file x.vseq does not exist (looked for
// it in ...)", "unknown entry type 'X' (the entry types are: ...)" or
// "<path> is not valid JSON at line 3, column 5: ...". A file of the
// playlist itself that
// is no valid JSON is one problem without a place; one that is not there
// is none (the scheduler says so). Only reads files: it loads no playlist,
// takes no playlist lock and raises no warning, so that the scheduler can
// ask while it holds its own lock.
std::vector<PlaylistEntryProblems::Problem> FindPlaylistFileProblems(const std::string& name);

// What keeps an entry of a known type (not an inclusion) from playing as
// written, found in its own keys, each saying what becomes of the entry:
// an "enabled" that is no number ("'enabled' is not a number: "no" is read
// as 0, so the entry is off; ..."), and, for an entry that is not off, the
// key naming what it plays missing, with the key a little off it that was
// written instead ("unknown key "sequence" (did you mean "sequenceName"?);
// the entry is skipped"), of another type or empty where the entry refuses
// that.
std::vector<std::string> PlaylistEntryKeyProblems(const Json::Value& entry);

// Why an inclusion ("type": "playlist") includes nothing for its "name":
// missing (with the key written instead), no text or empty; empty when it
// names a playlist.
std::string InclusionNameProblem(const Json::Value& inclusion);

// Playlists whose inclusions lead back to one on the way in: each loop is
// named once a load, however often the files repeat it, at the inclusion
// that closes it first.
class InclusionLoops {
public:
    struct Check {
        // Including the playlist from there closes a loop.
        bool closes = false;
        // "'loopA' includes 'loopB', which includes 'loopA' again, a loop:
        // ..."; empty when the loop was named already.
        std::string problem;
    };
    // Including the playlist name from the entry at place, whose steps
    // name the playlists on the way in.
    Check Including(const PlaylistEntryPlace& place, const std::string& name);

private:
    std::set<std::set<std::string>> m_named;
};

// Including name from the entry at place, deeper than inclusions are
// followed, where no loop leads: "'x' would be included 5 deep, ...".
std::string TooDeepInclusionProblem(const PlaylistEntryPlace& place, const std::string& name);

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
