/*
 * Words the place an entry comes from and gathers the mistakes found in entries without repeats.
 * Identity is judged by the last step alone, so an entry reached through several inclusions counts
 * as one, listed with the path that has the fewest steps.
 */
#include "PlaylistEntryPlace.h"

const char* const PLAYLIST_SECTION_KEYS[3] = { "leadIn", "mainPlaylist", "leadOut" };

namespace {

std::string stepText(const PlaylistEntryPlace::Step& step) {
    static const char* const words[3] = { "lead-in", "main", "lead-out" };
    const char* word = step.section >= 0 && step.section < 3 ? words[step.section] : "main";
    return std::string(word) + " entry " + std::to_string(step.index + 1);
}

} // namespace

bool PlaylistEntryPlace::SameEntry(const PlaylistEntryPlace& other) const {
    if (steps.empty() || other.steps.empty()) {
        return steps.empty() && other.steps.empty();
    }
    const Step& a = steps.back();
    const Step& b = other.steps.back();
    return a.playlist == b.playlist && a.section == b.section && a.index == b.index;
}

std::string PlaylistEntryPlace::Describe() const {
    if (steps.empty()) {
        return "";
    }
    std::string text = stepText(steps.back());
    if (steps.size() == 1) {
        return text;
    }
    text += " of playlist '" + steps.back().playlist + "' (included through ";
    // The last step is left out because it has already opened the text; three steps give two
    // inclusions joined by ", then ".
    for (size_t i = 0; i + 1 < steps.size(); i++) {
        if (i > 0) {
            text += ", then ";
        }
        text += stepText(steps[i]) + " of '" + steps[i].playlist + "'";
    }
    return text + ")";
}

void PlaylistEntryProblems::Add(const PlaylistEntryPlace& place, const std::string& problem) {
    for (Problem& p : m_problems) {
        if (p.problem == problem && p.place.SameEntry(place)) {
            // Strictly shorter, so at equal depth the place found first stays.
            if (place.steps.size() < p.place.steps.size()) {
                p.place = place;
            }
            return;
        }
    }
    m_problems.push_back({ place, problem });
}
