/*
 * Compares the UDP targets of one configuration file with each other and with the channels their
 * output takes, and words what it finds as warnings. CollidingTargets turns the targets that send
 * into a Reach by way of ReachOf, intersects the unit ranges of those with the same unit and
 * receiver, and writes a text for an overlapping pair. ChannelsNoTargetCarries looks for gaps
 * between the targets' channel ranges instead. SetUpTargets keeps, behind one mutex, the targets
 * of outputs set up earlier, so that the check of a later entry can include them.
 */
#include "UDPTargetsCheck.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <arpa/inet.h>

#include "ArtNet.h"
#include "DDP.h"
#include "E131.h"
#include "KiNet.h"
#include "UDPOutputData.h"

namespace {

// Inclusive ranges of numbers, in ascending order.
using Ranges = std::vector<std::pair<long long, long long>>;

// What a target sends where: what a receiver tells apart (E1.31 and Art-Net
// universes, KiNet ports, DDP data offsets) and to which receiver (an
// address, or every receiver of the multicast groups or of the broadcast).
struct Reach {
    // Both texts are comparison keys as well as pieces of the warning: targets are compared only
    // when the two are equal to the letter.
    std::string unit;
    std::string where;
    Ranges units;
};

std::string AddressText(in_addr_t address) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// False for targets that send nothing a receiver could get twice (or of a
// kind with nothing to compare).
bool ReachOf(const UDPOutputData& target, Reach& reach) {
    if (const auto* e131 = dynamic_cast<const E131OutputData*>(&target)) {
        if (e131->universeCount < 1 || e131->addresses.empty()) {
            return false;
        }
        reach.unit = "E1.31 universe";
        // The multicast text holds no address, so two multicast targets with a common universe
        // count as reaching the same receivers.
        reach.where = target.type == 0 ? " by multicast" : " to " + AddressText(e131->addresses[0].sin_addr.s_addr);
        // Both ends are included: universe 10 with a count of 4 gives 10 to 13. The sum is made in
        // long long so that it cannot overflow an int.
        reach.units = { { e131->universe, (long long)e131->universe + e131->universeCount - 1 } };
        return true;
    }
    if (const auto* artNet = dynamic_cast<const ArtNetOutputData*>(&target)) {
        if (artNet->universeCount < 1) {
            return false;
        }
        reach.unit = "Art-Net universe";
        reach.where = target.type == 2 ? " by broadcast" : " to " + AddressText(artNet->destination.sin_addr.s_addr);
        reach.units = { { artNet->universe, (long long)artNet->universe + artNet->universeCount - 1 } };
        return true;
    }
    if (const auto* kiNet = dynamic_cast<const KiNetOutputData*>(&target)) {
        if (kiNet->universeCount < 1) {
            return false;
        }
        // Universes go to the supply's ports, numbered in a byte.
        reach.unit = "KiNet port";
        reach.where = " to " + AddressText(kiNet->destination.sin_addr.s_addr);
        // Port numbers wrap after 255: universe 250 with a count of 10 gives first 250 and last
        // 259, stored as 250 to 255 and, in front to keep the order ascending, 0 to 3.
        const long long first = kiNet->universe & 0xFF;
        const long long last = first + kiNet->universeCount - 1;
        reach.units = { { first, std::min(last, 255LL) } };
        if (last > 255) {
            reach.units.insert(reach.units.begin(), { 0, last - 256 });
        }
        return true;
    }
    if (const auto* ddp = dynamic_cast<const DDPOutputData*>(&target)) {
        if (ddp->packetCount < 1) {
            return false;
        }
        reach.unit = "DDP data offset";
        reach.where = " to " + AddressText(ddp->destination.sin_addr.s_addr);
        // Type 4 puts its data at the target's own start channel, counted from 0; other types
        // start at 0. With startChannel 513 and 512 channels, type 4 covers offsets 512 to 1023,
        // the others 0 to 511.
        const long long base = target.type == 4 ? (long long)target.startChannel - 1 : 0;
        reach.units = { { base, base + target.channelCount - 1 } };
        return true;
    }
    return false;
}

// Intersects each range of one list with each of the other: 0 to 3 and 250 to 255 against 2 to 251
// gives 2 to 3 and 250 to 251. An empty result means that the two have nothing in common.
Ranges Shared(const Ranges& a, const Ranges& b) {
    Ranges shared;
    for (const auto& [aFirst, aLast] : a) {
        for (const auto& [bFirst, bLast] : b) {
            const long long first = std::max(aFirst, bFirst);
            const long long last = std::min(aLast, bLast);
            if (first <= last) {
                shared.emplace_back(first, last);
            }
        }
    }
    std::sort(shared.begin(), shared.end());
    return shared;
}

// "151 to 600", "7", joined with "and"; past `shown` ranges the rest is
// counted.
std::string RangesText(const Ranges& ranges, size_t shown) {
    std::string text;
    const size_t listed = std::min(ranges.size(), shown);
    for (size_t i = 0; i < listed; ++i) {
        const auto& [first, last] = ranges[i];
        if (i) {
            // "and" goes before the last range only when none is left out; otherwise it is kept
            // for the count of the rest, as in "1, 3, 5, 7 and 2 more ranges".
            text += i + 1 == listed && listed == ranges.size() ? " and " : ", ";
        }
        text += std::to_string(first) + (last > first ? " to " + std::to_string(last) : "");
    }
    if (listed < ranges.size()) {
        text += " and " + std::to_string(ranges.size() - listed) + " more ranges";
    }
    return text;
}

long long Count(const Ranges& ranges) {
    long long count = 0;
    for (const auto& [first, last] : ranges) {
        // Both ends belong to the range, hence the 1: 7 to 7 counts as one. The callers use the
        // count to choose between singular and plural.
        count += last - first + 1;
    }
    return count;
}

// "3 (porch)": the target in its entry.
std::string TargetName(const PlacedTarget& placed) {
    // The description is cut to 64 bytes to keep a warning readable.
    const std::string& description = placed.target->description;
    return std::to_string(placed.index) + (description.empty() ? "" : " (" + description.substr(0, 64) + ")");
}

std::string EntryName(int entry) {
    return " of channelOutputs entry " + std::to_string(entry);
}

// "1 (porch) and 2 (garage)", each with its entry when they are in different
// ones.
std::string PairNames(const PlacedTarget& a, const PlacedTarget& b) {
    if (a.entry == b.entry) {
        return TargetName(a) + " and " + TargetName(b) + EntryPlace(a.entry);
    }
    // EntryName rather than EntryPlace, so that entry 1 is named too when the other target is in a
    // different entry.
    return TargetName(a) + EntryName(a.entry) + " and " + TargetName(b) + EntryName(b.entry);
}

// What one Add call recorded. The owner is only compared, never dereferenced, and the targets are
// pointers that this record does not own.
struct FileTargets {
    const void* owner;
    std::string file;
    std::vector<PlacedTarget> targets;
};

struct SetUpRecord {
    std::mutex lock;
    std::vector<FileTargets> outputs;
};

// The record is built on first use, so it does not depend on the order in which static objects of
// the program are initialized.
SetUpRecord& setUpRecord() {
    static SetUpRecord record;
    return record;
}

} // namespace

std::string EntryPlace(int entry) {
    // Entry 0 (not from a file) and entry 1 both give an empty text.
    return entry > 1 ? EntryName(entry) : "";
}

std::string TargetPlace(const PlacedTarget& placed) {
    return TargetName(placed) + EntryPlace(placed.entry);
}

std::vector<std::string> CollidingTargets(const std::vector<PlacedTarget>& earlier,
                                          const std::vector<PlacedTarget>& targets, const std::string& file,
                                          size_t limit) {
    // The earlier entries' first, then this entry's, from firstNew on.
    std::vector<std::pair<const PlacedTarget*, Reach>> sending;
    size_t firstNew = 0;
    for (const auto* list : { &earlier, &targets }) {
        // After the second round this is the index of the first new target: with two earlier ones
        // sending it is 2.
        firstNew = sending.size();
        for (const PlacedTarget& placed : *list) {
            Reach reach;
            if (placed.target->active && !placed.target->AddressUnresolved() && !placed.target->AddressMissing() &&
                ReachOf(*placed.target, reach)) {
                // The pointer refers to an element of the caller's list, which outlives this call.
                sending.emplace_back(&placed, std::move(reach));
            }
        }
    }
    std::vector<std::string> warnings;
    size_t more = 0;
    // Starting at firstNew leaves out pairs made only of earlier targets, and i < j takes each
    // remaining pair once. With two earlier and three new targets that is 2 + 3 + 4 = 9 pairs.
    for (size_t j = firstNew; j < sending.size(); ++j) {
        for (size_t i = 0; i < j; ++i) {
            const Reach& a = sending[i].second;
            const Reach& b = sending[j].second;
            if (a.unit != b.unit || a.where != b.where) {
                continue;
            }
            const Ranges shared = Shared(a.units, b.units);
            if (shared.empty()) {
                continue;
            }
            // Past the limit the comparison goes on, so that the last text can give the number of
            // pairs left out.
            if (warnings.size() == limit) {
                ++more;
                continue;
            }
            warnings.push_back("UDP targets " + PairNames(*sending[i].first, *sending[j].first) + " in " + file +
                               " both send " + a.unit + (Count(shared) > 1 ? "s " : " ") + RangesText(shared, 4) +
                               a.where + ": the receiver gets two different frames each time - change one of them");
        }
    }
    if (more) {
        warnings.push_back("UDP targets in " + file + ": " + std::to_string(more) +
                           " more pairs of targets send the same to one receiver");
    }
    return warnings;
}

std::string ChannelsNoTargetCarries(const std::vector<PlacedTarget>& targets, long long start, long long count,
                                    const std::string& file, int entry) {
    if (start < 1 || count < 1) {
        return std::string();
    }
    Ranges carried;
    for (const PlacedTarget& placed : targets) {
        if (!placed.target->Refusal().empty()) {
            continue;
        }
        // This range is empty, so a target that leaves both values untouched adds nothing. The
        // range read is 0-based and becomes 1-based below.
        int first = 0;
        int last = -1;
        placed.target->GetRequiredChannelRange(first, last);
        if (last >= first) {
            carried.emplace_back((long long)first + 1, (long long)last + 1);
        }
    }
    std::sort(carried.begin(), carried.end());
    const long long end = start + count - 1;
    Ranges missing;
    // The first channel not yet known to be carried. For channels 1 to 100 with 1 to 40 and 61 to
    // 80 carried, it goes from 1 to 41, notes 41 to 60 as missing, goes on to 81, and the rest
    // after the loop is 81 to 100.
    long long next = start;
    for (const auto& [first, last] : carried) {
        if (first > next && next <= end) {
            missing.emplace_back(next, std::min(first - 1, end));
        }
        // The maximum matters when a range lies inside an earlier one: after 1 to 50, the range 10
        // to 20 must not move this back to 21.
        next = std::max(next, last + 1);
    }
    if (next <= end) {
        missing.emplace_back(next, end);
    }
    if (missing.empty()) {
        return std::string();
    }
    return file + (entry > 1 ? ", channelOutputs entry " + std::to_string(entry) : "") +
           ": the UDP output's channelCount " + std::to_string(count) + " takes channels " + std::to_string(start) +
           " to " + std::to_string(end) + ", but no UDP target carries channel" + (Count(missing) > 1 ? "s " : " ") +
           RangesText(missing, 4) + (Count(missing) > 1 ? " - they go" : " - it goes") +
           " nowhere; lower channelCount or add targets for them";
}

// Returns a copy in the order of the Add calls, so the caller can walk it without the lock. The
// pointers in it are good only as long as their owners keep the targets.
std::vector<PlacedTarget> SetUpTargets::Of(const std::string& file) {
    SetUpRecord& record = setUpRecord();
    std::lock_guard<std::mutex> l(record.lock);
    std::vector<PlacedTarget> all;
    for (const FileTargets& output : record.outputs) {
        if (output.file == file) {
            all.insert(all.end(), output.targets.begin(), output.targets.end());
        }
    }
    return all;
}

void SetUpTargets::Add(const void* owner, const std::string& file, const std::vector<PlacedTarget>& targets) {
    SetUpRecord& record = setUpRecord();
    std::lock_guard<std::mutex> l(record.lock);
    record.outputs.push_back({ owner, file, targets });
}

// Removes everything that was added under this owner, whatever the file; an unknown owner changes
// nothing.
void SetUpTargets::Forget(const void* owner) {
    SetUpRecord& record = setUpRecord();
    std::lock_guard<std::mutex> l(record.lock);
    std::erase_if(record.outputs, [owner](const FileTargets& output) { return output.owner == owner; });
}
