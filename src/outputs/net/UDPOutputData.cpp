/*
 * Reads a network target's configuration, checks it, and builds and fills the datagrams that carry
 * its channels. A target that cannot use its configuration stays an object but clears its active
 * flag, so nothing here throws to refuse it. For universes, packets are laid out once by
 * AddUniverse, QueueUniverses then lists pointers to them, and the stamp copies the channels in
 * just before the send. Stamping therefore relies on what the last queueing recorded: the
 * universes, their packets and the channel data they came from.
 */
#include "UDPOutputData.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>

#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "Warnings.h"
#include "log.h"

// ------------------------------------------------------------ UDPOutputData

const std::string UDPOutputData::UNKNOWN_TYPE = "UDP";

// A configuration that leaves out "active" or "monitor" has both switched on; de-duplication has
// to be asked for.
UDPOutputData::UDPOutputData(const Json::Value& config) {
    JsonFieldReader r(config);
    description = r.getString("description");
    active = r.getInt("active", 1) != 0;
    startChannel = r.getInt("startChannel");
    channelCount = r.getInt("channelCount");
    type = r.getInt("type");
    address = r.getString("address");
    monitor = r.getInt("monitor", 1) != 0;
    deDuplicate = r.getInt("deDuplicate") != 0;
}

UDPOutputData::~UDPOutputData() {
}

// Turns the 1-based start channel into a 0-based inclusive range: start 1 with 512 channels gives
// 0 to 511.
void UDPOutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = first + channelCount - 1;
}

// A single letter anywhere sends the text to the resolver, which can block; digits and dots alone
// never cause a lookup. An empty text has no letter, so it fails as an invalid address.
in_addr_t UDPOutputData::toInetAddr(const std::string& text, bool& ok) {
    ok = true;
    bool isName = std::any_of(text.begin(), text.end(), [](unsigned char c) { return isalpha(c); });
    if (isName) {
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        addrinfo* result = nullptr;
        if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
            LogErr(VB_CHANNELOUT, "Error looking up hostname: %s\n", text.c_str());
            ok = false;
            return 0;
        }
        // Only the first result is used, and it is copied out before the list that holds it is
        // freed.
        in_addr_t a = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(result);
        return a;
    }
    // A text that is not an address must not turn into 255.255.255.255.
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        LogErr(VB_CHANNELOUT, "Invalid IPv4 address: '%s'\n", text.c_str());
        ok = false;
        return 0;
    }
    return a.s_addr;
}

// Unchanged channels are still sent now and then, so that a receiver that lost a datagram catches
// up. FinishFrame counts the frames in which something was skipped: after ten of them
// skippedFrames is 10, the eleventh frame goes out whole, and the count returns to 0.
bool UDPOutputData::NeedToOutputFrame(const unsigned char* channelData, int start, int offset, int count) {
    if (!deDuplicate || skippedFrames > 9 || lastFrame.empty()) {
        return true;
    }
    // A unit reaching past the saved copy has nothing to be compared with, so it is sent.
    if (static_cast<size_t>(offset) + count > lastFrame.size()) {
        return true;
    }
    return memcmp(channelData + start + offset, lastFrame.data() + offset, count) != 0;
}

void UDPOutputData::SaveFrame(const unsigned char* channelData, int start, int count) {
    if (!deDuplicate) {
        return;
    }
    lastFrame.resize(count);
    memcpy(lastFrame.data(), channelData + start, count);
}

void UDPOutputData::FinishFrame(const unsigned char* channelData, bool anySkipped, bool anySent, int length) {
    skippedFrames = anySkipped ? skippedFrames + 1 : 0;
    // Saving the whole range is right even when some units were skipped: those were equal to the
    // saved copy, so it does not change for them.
    if (anySent) {
        SaveFrame(channelData, startChannel - 1, length);
    }
}

// Clears active rather than valid, because the reachability checks may change valid later and must
// not bring the target back.
void UDPOutputData::Disable(const std::string& warning) {
    LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
    WarningHolder::AddWarning(warning);
    active = false;
}

void UDPOutputData::Refuse(const std::string& refusal) {
    m_refusal = refusal;
    Disable(RefusalWarning(refusal));
}

// Computed in 64 bits so that a large start plus a large count cannot wrap round and appear to
// fit. From channel 1 exactly ZUV_MAX_CHANNELS channels fit, from channel 2 one fewer.
bool UDPOutputData::ChannelsFit(int64_t count) const noexcept {
    return startChannel >= 1 &&
           static_cast<int64_t>(startChannel) - 1 + count <= static_cast<int64_t>(ZUV_MAX_CHANNELS);
}

std::string UDPOutputData::DoesNotFit(const std::string& subject) {
    return subject + " does not fit in the channel data";
}

std::string UDPOutputData::NoAddressWarning() const {
    return GetOutputTypeString() + " target" + (description.empty() ? "" : " " + description.substr(0, 64)) +
           " has no address - disabling output";
}

// The reason is recorded for inactive targets too, but only active ones warn.
in_addr_t UDPOutputData::ResolveAddress() {
    if (address.empty()) {
        // Not a host name that failed to resolve: there is nothing to look up.
        valid = false;
        m_noAddress = true;
        if (active) {
            Disable(NoAddressWarning());
        }
        return 0;
    }
    bool ok = true;
    in_addr_t a = toInetAddr(address, ok);
    if (!ok) {
        valid = false;
        m_unresolved = true;
        if (active) {
            Disable(UnresolvedWarning(address));
        }
    }
    return a;
}

// Exactly one colon is accepted, with text before it and only digits after it. In "::1" the first
// and last colon differ, so it is not split. Host and port are left untouched when the result is
// false.
bool UDPOutputData::SplitPort(const std::string& address, std::string& host, std::string& port) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size() || address.find(':') != colon) {
        return false;
    }
    for (size_t i = colon + 1; i < address.size(); i++) {
        if (!isdigit((unsigned char)address[i])) {
            return false;
        }
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    return true;
}

// The list holds pointers only: destination and iov must stay in place until the datagram is sent.
// Clearing the struct first leaves no control data or flags set.
void UDPOutputData::AddMessage(std::vector<mmsghdr>& list, sockaddr_in* destination, iovec* iov, size_t iovlen) {
    mmsghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_hdr.msg_name = destination;
    msg.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msg.msg_hdr.msg_iov = iov;
    msg.msg_hdr.msg_iovlen = iovlen;
    list.push_back(msg);
}

// ------------------------------------------------------- UniverseOutputData

void UniverseOutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    last = first + universeCount * channelCount - 1;
}

bool UniverseOutputData::ReadUniverseRun(const Json::Value& config, const std::string& protocol, int maxUniverse,
                                         int& priority) {
    JsonFieldReader r(config);
    universe = r.getInt("id");
    priority = r.getInt("priority");
    universeCount = r.getInt("universeCount", 1);
    if (universeCount <= 0) {
        universeCount = 1;
    }

    // A configuration the packets or the channel buffer cannot hold is
    // refused rather than sent corrupt or read out of bounds.
    std::string refused;
    if (!r.ok()) {
        refused = protocol + " output " + description + ": " + r.error();
    } else if (channelCount > MAX_UNIVERSE_CHANNELS || channelCount < 1) {
        refused = protocol + " universe " + std::to_string(universe) + " has " + std::to_string(channelCount) +
                  " channels, an " + protocol + " universe holds 1 to 512";
    } else if (!ChannelsFit(static_cast<int64_t>(universeCount) * channelCount)) {
        refused = DoesNotFit(protocol + " universe " + std::to_string(universe) + " starts at channel " +
                             std::to_string(startChannel) + " and");
    } else if (universe < 0 || universe + universeCount - 1 > maxUniverse) {
        refused = protocol + " universe " + std::to_string(universe) + " is out of range";
    }
    if (refused.empty()) {
        return true;
    }
    Refuse(refused);
    // With no universes, QueueUniverses has nothing to queue.
    universeCount = 0;
    return false;
}

// The resize may move the storage, which is why offsets are kept and pointers are formed only on
// use; calling this after frames were queued would leave their pointers dangling. A 126-byte
// header with 512 channels needs 64 + 126 + 512 = 702 bytes, rounded up to 704.
void UniverseOutputData::AddUniverse(std::unique_ptr<unsigned char[]> header, size_t headerLength) {
    // Cache-line strides: each slot starts on a line of its own.
    constexpr size_t LINE = 64;
    static_assert(sizeof(SlotHead) <= SLOT_HEAD && SLOT_HEAD % LINE == 0, "the head fits its line");
    const size_t offset = m_packets.size();
    // A negative channel count would become a huge size once converted, so it counts as 0.
    const size_t length = SLOT_HEAD + headerLength + static_cast<size_t>(std::max(channelCount, 0));
    m_packets.resize(offset + (length + LINE - 1) / LINE * LINE);
    if (headerLength) {
        memcpy(m_packets.data() + offset + SLOT_HEAD, header.get(), headerLength);
    }
    m_packetOffsets.push_back(offset + SLOT_HEAD);
    m_headerLengths.push_back(headerLength);
}

void UniverseOutputData::QueueUniverses(unsigned char* channelData, std::vector<mmsghdr>& list) {
    const int start = startChannel - 1;
    bool anySkipped = false;
    bool anySent = false;
    // Cleared before anything else, so that a frame that queues nothing does not stamp the
    // universes of an earlier one.
    m_queued.clear();
    m_queuedFrom = channelData;
    m_queuedList = nullptr;
    // Taken before the first append: other targets may already have datagrams in the same list.
    m_queuedFirst = list.size();
    const int count = std::min(universeCount, static_cast<int>(m_packetOffsets.size()));
    for (int i = 0; i < count; i++) {
        if (!NeedToOutputFrame(channelData, start, i * channelCount, channelCount)) {
            anySkipped = true;
            continue;
        }
        anySent = true;
        SlotHead* head = Head(i);
        head->destination = *UniverseDestination(i);
        head->vector.iov_base = Header(i);
        head->vector.iov_len = m_headerLengths[i] + channelCount;
        AddMessage(list, &head->destination, &head->vector, 1);
        m_queued.push_back({ i, Header(i), m_headerLengths[i] });
    }
    if (!m_queued.empty()) {
        m_queuedList = &list;
    }
    // The frame saved for comparison is the one seen here, while the channels sent are those
    // present at the stamp.
    FinishFrame(channelData, anySkipped, anySent, universeCount * channelCount);
}

void UniverseOutputData::StampQueuedUniverses() {
    const unsigned char* from = m_queuedFrom ? m_queuedFrom + (startChannel - 1) : nullptr;
    for (const QueuedUniverse& q : m_queued) {
        // The lines of the packet that are not written here, its head (the
        // destination and vector) and the header's first line, are read by
        // the kernel right after: fetched now, while the channels are
        // copied, instead of one miss after the other in the send (the same
        // in Stamp).
        __builtin_prefetch(q.header - SLOT_HEAD);
        __builtin_prefetch(q.header);
        StampUniverse(q.header);
        if (from) {
            // The source follows the universe's index, not its place in the queue: if universes 0
            // and 2 of 510 channels are queued, the second copies from offset 1020.
            memcpy(q.header + q.headerLength, from + static_cast<size_t>(q.index) * channelCount, channelCount);
        }
    }
}

bool UniverseOutputData::AppendStamps(std::vector<UniverseStamp>& table) const {
    const int counter = CountedHeaderByte();
    if (counter < 0) {
        return false;
    }
    // Offsets in the table count from the start of the channel data, not of the target: start
    // channel 513 with 512 channels puts universe 1 at 512 + 512 = 1024.
    const uint32_t start = static_cast<uint32_t>(startChannel - 1);
    for (const QueuedUniverse& q : m_queued) {
        table.push_back({ q.header, start + static_cast<uint32_t>(q.index) * static_cast<uint32_t>(channelCount),
                          static_cast<uint16_t>(q.headerLength), static_cast<uint16_t>(channelCount), counter });
    }
    return true;
}

void UniverseOutputData::Stamp(const UniverseStamp* table, size_t size, size_t first, size_t end,
                               const unsigned char* channelData, size_t& fetched) noexcept {
    // Each stamp's lines come from memory a frame old (the packets) or
    // older (the frame, read ahead): fetched only as the stamp came to
    // them, its header's counter and the start of its channel copy waited
    // for one miss after the other, universe by universe.
    constexpr size_t AHEAD = 8;
    constexpr size_t LINE = 64;
    // A run that ends before entry 8 leaves fetched at 16 in a longer table, exactly first + AHEAD
    // for a run starting at 8, which then continues without fetching anything twice.
    if (fetched < first || fetched > first + AHEAD) {
        fetched = first; // a run that does not follow the one stamped before
    }
    for (size_t i = first; i < end; ++i) {
        // Bounded by the table's size, not by end, so the entries of the next run are already on
        // their way.
        for (const size_t want = std::min(i + AHEAD + 1, size); fetched < want; ++fetched) {
            const UniverseStamp& f = table[fetched];
            __builtin_prefetch(f.header - SLOT_HEAD);
            __builtin_prefetch(f.header);
            if (f.counterIndex >= 0) {
                __builtin_prefetch(f.header + f.counterIndex, 1);
            }
            if (channelData) {
                const unsigned char* from = channelData + f.channelOffset;
                for (size_t at = 0; at < f.channelCount; at += LINE) {
                    __builtin_prefetch(from + at);
                }
            }
        }
        const UniverseStamp& s = table[i];
        if (s.counterIndex >= 0) {
            // The counter is a single byte, so it goes from 255 back to 0.
            s.header[s.counterIndex]++;
        }
        if (channelData) {
            memcpy(s.header + s.headerLength, channelData + s.channelOffset, s.channelCount);
        }
    }
}
