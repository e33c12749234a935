#include "PresetEvents.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "Commands.h"
#include "common.h"

namespace PresetEvent {

namespace {

// More digits than this are no count of seconds.
constexpr size_t MAX_COUNTDOWN_DIGITS = 6;
// Countdowns start 999 seconds ahead at most.
constexpr long LONGEST_COUNTDOWN = 999;

bool allDigits(std::string_view text) {
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool isNear(std::string_view name, std::string_view meant, size_t allowed) {
    return NameDistance(name, meant, allowed) <= allowed;
}

// The countdown a name ending in digits was meant to be, or empty.
std::string meantCountdown(const std::string& name) {
    const std::string_view prefix = COUNTDOWN_PREFIX;
    size_t digits = name.size();
    while (digits > 0 && isdigit(static_cast<unsigned char>(name[digits - 1]))) {
        --digits;
    }
    const std::string_view head(name.data(), digits);
    const std::string_view seconds = std::string_view(name).substr(digits);
    if (seconds.empty() || seconds.size() > MAX_COUNTDOWN_DIGITS ||
        !isNear(head, prefix, SimilarNameAllowance(std::string(head)))) {
        return std::string();
    }
    const long value = std::stol(std::string(seconds));
    if (value > LONGEST_COUNTDOWN) {
        return std::string();
    }
    char meant[sizeof(COUNTDOWN_PREFIX) + 4];
    snprintf(meant, sizeof(meant), "%s%03ld", COUNTDOWN_PREFIX, value);
    return meant;
}

// An event's whole name or a countdown written right.
bool isEventName(std::string_view name) {
    for (const char* event : NAMES) {
        if (name == event) {
            return true;
        }
    }
    const std::string_view prefix = COUNTDOWN_PREFIX;
    return name.size() == prefix.size() + 3 && name.substr(0, prefix.size()) == prefix &&
           allDigits(name.substr(prefix.size()));
}

// An event's whole name, "_" and more ("PLAYLIST_STARTED_2"): a preset named
// after the event on purpose, to be triggered by name.
bool namedAfterAnEvent(std::string_view name) {
    for (size_t underscore = name.find('_'); underscore != std::string_view::npos;
         underscore = name.find('_', underscore + 1)) {
        if (underscore + 1 < name.size() && isEventName(name.substr(0, underscore))) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string MeantEventName(const std::string& name) {
    if (isEventName(name) || namedAfterAnEvent(name)) {
        return std::string();
    }
    std::string meant = meantCountdown(name);
    if (!meant.empty()) {
        return meant;
    }
    const size_t allowed = SimilarNameAllowance(name);
    if (allowed == 0) {
        return meant;
    }
    size_t nearest = allowed + 1;
    for (const char* event : NAMES) {
        const size_t distance = NameDistance(name, event, allowed);
        if (distance < nearest) {
            nearest = distance;
            meant = event;
        }
    }
    return meant;
}

} // namespace PresetEvent
