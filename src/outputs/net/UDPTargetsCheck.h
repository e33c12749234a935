#pragma once

#include <string>
#include <vector>

class UDPOutputData;

// Checks of the targets of one configuration file taken together, made once
// when the UDP output is set up. They find mistakes that still send (what
// goes out stays as configured) and word them for the user.

// A target made from an element of the file's "universes", with its place
// there (1-based).
struct PlacedTarget {
    int index;
    UDPOutputData* target;
};

// How warnings name a target: its place and, when it has one, its
// description ("3 (porch)").
std::string TargetPlace(const PlacedTarget& placed);

// One warning text for each pair of targets that send some of the same
// universes (KiNet ports, DDP data offsets) of one protocol to the same
// receiver: it gets two different frames each time. Only targets that send
// (active and valid) are compared. At most `limit` pairs are worded; more
// are counted in a last text.
std::vector<std::string> CollidingTargets(const std::vector<PlacedTarget>& targets, const std::string& file,
                                          size_t limit = 20);

// A warning text naming the channels from start (1-based) for count that no
// target carries, or empty when every one is carried. Targets count whether
// or not they send now (a target switched off or unreachable keeps its
// channels); one that refused its configuration carries none.
std::string ChannelsNoTargetCarries(const std::vector<PlacedTarget>& targets, long long start, long long count,
                                    const std::string& file);
