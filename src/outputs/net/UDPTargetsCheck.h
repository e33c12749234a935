#pragma once

#include <string>
#include <vector>

class UDPOutputData;

// Checks of the targets of one configuration file taken together, made once
// when the UDP output is set up. They find mistakes that still send (what
// goes out stays as configured) and word them for the user.

// A target made from an element of an entry's "universes", with its place
// there (1-based) and the entry's number in the file's "channelOutputs"
// (1-based; 0 when the output was not set up from a file).
struct PlacedTarget {
    int index;
    UDPOutputData* target;
    int entry = 0;
};

// How warnings name a target: its place, when it has one its description,
// and the entry that holds it unless that is the first ("3 (porch)", "3
// (porch) of channelOutputs entry 2").
std::string TargetPlace(const PlacedTarget& placed);
// The entry's words of that: " of channelOutputs entry 2", empty for the
// first.
std::string EntryPlace(int entry);

// One warning text for each pair of targets that send some of the same
// universes (KiNet ports, DDP data offsets) of one protocol to the same
// receiver: it gets two different frames each time. The pairs are those of
// the targets of one entry and those of one of them with a target of the
// earlier entries of the file (each pair is worded once, when the later of
// its entries is set up); the entries are named when the two are in
// different ones. Only targets that send are compared: active, and with an
// address that resolved (whether a controller answers now does not
// matter). At most `limit` pairs are worded; more are counted in a last
// text.
std::vector<std::string> CollidingTargets(const std::vector<PlacedTarget>& earlier,
                                          const std::vector<PlacedTarget>& targets, const std::string& file,
                                          size_t limit = 20);

// The targets of the UDP outputs set up from each configuration file, for
// the checks of an entry against the entries set up before it. An output
// adds its targets once it has made them and forgets them before it deletes
// them. The thread that sets up the outputs; guarded all the same.
class SetUpTargets {
public:
    // Those of the file's entries set up so far.
    static std::vector<PlacedTarget> Of(const std::string& file);
    // The targets stay their owner's.
    static void Add(const void* owner, const std::string& file, const std::vector<PlacedTarget>& targets);
    static void Forget(const void* owner);
};

// A warning text naming the channels from start (1-based) for count that no
// target carries, or empty when every one is carried; the entry of the file
// is named unless it is the first. Targets count whether or not they send
// now (a target switched off, unreachable or without an address keeps its
// channels); one that refused its configuration carries none.
std::string ChannelsNoTargetCarries(const std::vector<PlacedTarget>& targets, long long start, long long count,
                                    const std::string& file, int entry = 0);
