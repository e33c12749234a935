#pragma once

#include <string>
#include <vector>

// A sequence or media file that an entry of a playlist file names and that
// is not there.
struct MissingPlaylistFile {
    // The entry's position from 1, counted over the lead-in, main and
    // lead-out sections with included playlists expanded, as the playlist's
    // own warnings count it (an entry the loader refuses is not counted
    // there, so the numbers after it may be one lower).
    int entry = 0;
    // "sequence file x.vseq does not exist (looked for it in ...)", or the
    // media file's like it.
    std::string problem;
};

// The sequence and media files the enabled entries of the playlist file
// <media>/playlists/<name>.json (and of the playlists it includes) name and
// that are not there. Only reads files: it loads no playlist, takes no
// playlist lock and raises no warning, so that the scheduler can ask while
// it holds its own lock.
std::vector<MissingPlaylistFile> FindMissingPlaylistFiles(const std::string& name);
