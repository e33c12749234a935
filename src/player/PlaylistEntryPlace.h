#pragma once

#include <string>
#include <vector>

// Where an entry of a loaded playlist comes from, as a user finds it in the
// files: the playlist file that holds it, the section there and its number
// in that section, and the inclusions that brought it in.
struct PlaylistEntryPlace {
    struct Step {
        // The file playlists/<playlist>.json.
        std::string playlist;
        // 0 "leadIn", 1 "mainPlaylist", 2 "leadOut" of that file.
        int section = 0;
        // 0-based in that section's list, counting every element of it.
        int index = 0;
    };
    // The entry of the playlist being loaded first, then the entry of each
    // included playlist in turn; the last is the entry itself, the others
    // are inclusions.
    std::vector<Step> steps;

    // Whether both name the same entry of the same file (however reached).
    bool SameEntry(const PlaylistEntryPlace& other) const;
    // "main entry 4" for an entry of the playlist itself; "main entry 2 of
    // playlist 'inner' (included through main entry 4 of 'show')" for one of
    // an included playlist, with every inclusion from the outermost in.
    std::string Describe() const;
};

// "leadIn", "mainPlaylist" and "leadOut": the sections of a playlist file in
// playing order.
extern const char* const PLAYLIST_SECTION_KEYS[3];

// Mistakes found in a playlist's entries, each entry's mistake kept once
// however often inclusions repeat the entry (a playlist that includes itself
// repeats it at every depth), at the shortest way in.
class PlaylistEntryProblems {
public:
    struct Problem {
        PlaylistEntryPlace place;
        std::string problem;
    };

    void Add(const PlaylistEntryPlace& place, const std::string& problem);
    const std::vector<Problem>& List() const noexcept { return m_problems; }
    std::vector<Problem> Take() { return std::move(m_problems); }

private:
    std::vector<Problem> m_problems;
};
