#pragma once

#include <string>
#include <vector>

#include "PlaylistEntryPlace.h"

// The mistakes in the entries of the playlist file <media>/playlists/<name>.json
// and of the playlists it includes (as deep as the loader includes them):
// enabled entries naming a sequence or media file that is not there, and
// entries of a type no entry is made of. Each entry of each file is named
// once, at its shortest way in; the problem reads "sequence file x.vseq does
// not exist (looked for it in ...)" or "unknown entry type 'X' (the entry
// types are: ...)". Only reads files: it loads no playlist, takes no
// playlist lock and raises no warning, so that the scheduler can ask while
// it holds its own lock.
std::vector<PlaylistEntryProblems::Problem> FindPlaylistFileProblems(const std::string& name);
