#pragma once

#include <string>

// The command presets the daemon triggers by name when something happens.
// The places that trigger them take the names from here, and the names of
// the presets file are checked against this one table: a preset named a
// little off an event ("PLAYLIST_START") never runs on its own.
namespace PresetEvent {

inline constexpr char ZUVD_STARTED[] = "ZUVD_STARTED";
inline constexpr char ZUVD_STOPPED[] = "ZUVD_STOPPED";
inline constexpr char PLAYLIST_STARTED[] = "PLAYLIST_STARTED";
inline constexpr char PLAYLIST_STOPPED[] = "PLAYLIST_STOPPED";
inline constexpr char PLAYLIST_STOPPING_NOW[] = "PLAYLIST_STOPPING_NOW";
inline constexpr char PLAYLIST_STOPPING_GRACEFULLY[] = "PLAYLIST_STOPPING_GRACEFULLY";
inline constexpr char PLAYLIST_STOPPING_AFTER_LOOP[] = "PLAYLIST_STOPPING_AFTER_LOOP";
inline constexpr char SEQUENCE_STARTED[] = "SEQUENCE_STARTED";
inline constexpr char SEQUENCE_STOPPED[] = "SEQUENCE_STOPPED";
inline constexpr char MEDIA_STARTED[] = "MEDIA_STARTED";
inline constexpr char MEDIA_STOPPED[] = "MEDIA_STOPPED";
inline constexpr char OUTPUTS_ENABLED[] = "OUTPUTS_ENABLED";
inline constexpr char OUTPUTS_DISABLED[] = "OUTPUTS_DISABLED";
inline constexpr char EFUSE_TRIGGERED[] = "EFUSE_TRIGGERED";

// Every name above; a new event joins here too.
inline constexpr const char* NAMES[] = {
    ZUVD_STARTED,
    ZUVD_STOPPED,
    PLAYLIST_STARTED,
    PLAYLIST_STOPPED,
    PLAYLIST_STOPPING_NOW,
    PLAYLIST_STOPPING_GRACEFULLY,
    PLAYLIST_STOPPING_AFTER_LOOP,
    SEQUENCE_STARTED,
    SEQUENCE_STOPPED,
    MEDIA_STARTED,
    MEDIA_STOPPED,
    OUTPUTS_ENABLED,
    OUTPUTS_DISABLED,
    EFUSE_TRIGGERED,
};

// The scheduler's countdown to a playlist start: this, then the seconds
// left in three digits ("PLAYLIST_START_TMINUS_060").
inline constexpr char COUNTDOWN_PREFIX[] = "PLAYLIST_START_TMINUS_";

// The event name a preset's name was most likely meant to be: one a few
// letters off it or in other letter case (as "did you mean" finds command
// names), or a countdown whose seconds are not written in three digits.
// Empty for an event's own name, a countdown written right, a name that is
// one of these followed by "_" and more ("PLAYLIST_STARTED_2", named after
// the event on purpose) and a name far from every event (a preset the user
// triggers by name).
std::string MeantEventName(const std::string& name);

} // namespace PresetEvent
