/*
 * Sends channel data as E1.31 packets, one per universe, to multicast groups (type 0) or to one
 * host. The constructor validates the configuration, resolves the destinations and copies a header
 * template per universe, patching in everything that stays constant. PrepareData then only bumps a
 * sequence byte, aims the second vector at the channel buffer and queues a message holding
 * pointers to both. The vectors must therefore keep their size after construction, and the channel
 * buffer must stay in place until the messages are sent. A refused configuration leaves
 * universeCount at 0, which makes PrepareData a no-op.
 */
#include "channeloutput/E131.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

#include "channeloutput/ChannelLimits.h"
#include "channeloutput/JsonFieldReader.h"
#include "log.h"

const std::string E131OutputData::E131_TYPE = "e1.31";

namespace {

// Byte offsets into the 126-byte header; they must move together with the template's layout below.
constexpr int E131_PRIORITY_INDEX = 108;
constexpr int E131_SEQUENCE_INDEX = 111;
constexpr int E131_UNIVERSE_INDEX = 113;
constexpr int E131_ROOT_LENGTH_INDEX = 16;
constexpr int E131_FRAMING_LENGTH_INDEX = 38;
constexpr int E131_DMP_LENGTH_INDEX = 115;
constexpr int E131_COUNT_INDEX = 123;

// The header up to the DMX start code; lengths, priority, sequence and
// universe are patched per universe.
const unsigned char E131_HEADER_TEMPLATE[E131_HEADER_LENGTH] = {
    0x00, 0x10, 0x00, 0x00,                                      // preamble, post-amble
    'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0x00, 0x00, 0x00, // ACN packet identifier
    0x72, 0x6e,                                                  // root flags and length
    0x00, 0x00, 0x00, 0x04,                                      // root vector
    'V', 'O', 'R', 'T', 'A', 'N', ' ', 'Z', 'U', 'V', 0, 0, 0, 0, 0, 0, // CID
    0x72, 0x58,                                                  // framing flags and length
    0x00, 0x00, 0x00, 0x02,                                      // framing vector
    // source name: 58 characters, padded to 64 bytes
    'Z', 'U', 'V', ' ', 'S', 'H', 'O', 'W', ' ', 'P', 'L', 'A', 'Y', 'E', 'R', ' ',
    'E', '1', '.', '3', '1', ' ', 'O', 'U', 'T', 'P', 'U', 'T', ' ', 'F', 'O', 'R',
    ' ', 'L', 'I', 'G', 'H', 'T', 'I', 'N', 'G', ' ', 'D', 'I', 'S', 'P', 'L', 'A',
    'Y', ' ', 'C', 'O', 'N', 'T', 'R', 'O', 'L', 'S', 0, 0, 0, 0, 0, 0,
    0x00,       // priority
    0x00, 0x00, // synchronisation address
    0x00,       // sequence number
    0x00,       // options
    0x00, 0x00, // universe
    0x72, 0x0b, // DMP flags and length
    0x02,       // DMP vector
    0xa1,       // address and data type
    0x00, 0x00, // first property address
    0x00, 0x01, // address increment
    0x02, 0x01, // property value count
    0x00        // start code
};
static_assert(sizeof(E131_HEADER_TEMPLATE) == E131_HEADER_LENGTH);

// Writes the high byte first, as network fields need it: 0x726E is stored as 0x72, 0x6E.
void put16(unsigned char* at, int value) {
    at[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
    at[1] = static_cast<unsigned char>(value & 0xFF);
}

} // namespace

E131OutputData::E131OutputData(const Json::Value& config) : UDPOutputData(config) {
    JsonFieldReader r(config);
    universe = r.getInt("id");
    priority = r.getInt("priority");
    universeCount = r.getInt("universeCount", 1);
    // A missing, zero or negative count is taken as a single universe rather than refused.
    if (universeCount <= 0) {
        universeCount = 1;
    }

    // A configuration the packets or the channel buffer cannot hold is
    // refused rather than sent corrupt or read out of bounds.
    if (!r.ok()) {
        Disable("E1.31 output " + description + ": " + r.error() + " - disabling output");
        universeCount = 0;
        return;
    }
    if (channelCount > E131_MAX_CHANNELS || channelCount < 1) {
        Disable("E1.31 universe " + std::to_string(universe) + " has " + std::to_string(channelCount) +
                " channels, an E1.31 universe holds 1 to 512 - disabling output");
        universeCount = 0;
        return;
    }
    // Computed in 64 bits because a huge universeCount would overflow an int. Start 1 with four
    // universes of 512 gives 0 + 2048 = 2048, the last channel touched, counted from 1.
    int64_t last = static_cast<int64_t>(startChannel) - 1 + static_cast<int64_t>(universeCount) * channelCount;
    if (startChannel < 1 || last > ZUV_MAX_CHANNELS) {
        Disable("E1.31 universe " + std::to_string(universe) + " starts at channel " + std::to_string(startChannel) +
                " and does not fit in the channel data - disabling output");
        universeCount = 0;
        return;
    }
    // The universe field has 16 bits, and the last universe of the run must fit too: 65535 with a
    // count of 2 is refused.
    if (universe < 0 || universe + universeCount - 1 > 0xFFFF) {
        Disable("E1.31 universe " + std::to_string(universe) + " is out of range - disabling output");
        universeCount = 0;
        return;
    }

    in_addr_t unicast = 0;
    if (type == 0) {
        address.clear();
    } else {
        bool ok = true;
        // Resolved once for the whole run, since a name lookup can block.
        unicast = toInetAddr(address, ok);
        if (!ok) {
            // Construction carries on after a failed lookup; valid being false keeps PrepareData
            // from using the zero address. The warning is left out for an output that was switched
            // off anyway.
            valid = false;
            if (active) {
                Disable("Could not resolve host name " + address + " - disabling output");
            }
        }
    }

    // All three vectors are laid out before any message exists, because PrepareData hands out
    // pointers to their elements.
    addresses.resize(universeCount);
    iovecs.resize(universeCount * 2);
    headers.reserve(universeCount);
    for (int i = 0; i < universeCount; i++) {
        int u = universe + i;
        sockaddr_in& a = addresses[i];
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(E131_DEST_PORT);
        if (type == 0) {
            char group[32];
            // The group's last two bytes are the universe number, high byte first: universe 300
            // ends in 1 and 44.
            snprintf(group, sizeof(group), "239.255.%d.%d", u >> 8, u & 0xFF);
            inet_pton(AF_INET, group, &a.sin_addr);
        } else {
            a.sin_addr.s_addr = unicast;
        }

        auto header = std::make_unique<unsigned char[]>(E131_HEADER_LENGTH);
        memcpy(header.get(), E131_HEADER_TEMPLATE, E131_HEADER_LENGTH);
        header[E131_PRIORITY_INDEX] = static_cast<unsigned char>(priority & 0xFF);
        put16(header.get() + E131_UNIVERSE_INDEX, u);
        // The top four bits are the flags 0x7, the low twelve the length from this field to the
        // end of the packet. The header has 126 bytes and the field starts at 16, hence 110;
        // likewise 126 - 38 = 88 and 126 - 115 = 11. With 512 channels the three values are
        // 0x726E, 0x7258 and 0x720B.
        put16(header.get() + E131_ROOT_LENGTH_INDEX, 0x7000 + channelCount + 110);
        put16(header.get() + E131_FRAMING_LENGTH_INDEX, 0x7000 + channelCount + 88);
        put16(header.get() + E131_DMP_LENGTH_INDEX, 0x7000 + channelCount + 11);
        // One more than the channels, because the DMX start code at the end of the header counts
        // as a value.
        put16(header.get() + E131_COUNT_INDEX, channelCount + 1);

        iovecs[i * 2].iov_base = header.get();
        iovecs[i * 2].iov_len = E131_HEADER_LENGTH;
        iovecs[i * 2 + 1].iov_base = nullptr;
        iovecs[i * 2 + 1].iov_len = channelCount;
        headers.push_back(std::move(header));
    }
}

E131OutputData::~E131OutputData() {}

// A multicast group is no single host that could answer a ping.
bool E131OutputData::IsPingable() { return type == 1; }

void E131OutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || universeCount < 1) {
        return;
    }
    // Multicast universes share one key and its sockets. Unicast is keyed by host, so outputs
    // aimed at the same address end up in one list.
    const uint32_t key = type == 0 ? E131_MULTICAST_KEY : addresses[0].sin_addr.s_addr;
    std::vector<mmsghdr>& list = msgs.GetMessages(key);
    const int start = startChannel - 1;
    bool anySkipped = false;
    bool anySent = false;
    for (int i = 0; i < universeCount; i++) {
        // An unchanged universe is not queued, and its sequence number below stays as it is, so
        // receivers see no gap.
        if (!NeedToOutputFrame(channelData, start, i * channelCount, channelCount)) {
            anySkipped = true;
            continue;
        }
        anySent = true;
        mmsghdr msg;
        memset(&msg, 0, sizeof(msg));
        // Only pointers are stored, so the address and vectors have to be members and not locals.
        msg.msg_hdr.msg_name = &addresses[i];
        msg.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        msg.msg_hdr.msg_iov = &iovecs[i * 2];
        msg.msg_hdr.msg_iovlen = 2;
        list.push_back(msg);

        // Each universe counts for itself, starting at 1 for its first packet; the byte wraps from
        // 255 to 0.
        headers[i][E131_SEQUENCE_INDEX]++;
        iovecs[i * 2 + 1].iov_base = channelData + start + i * channelCount;
    }
    FinishFrame(channelData, anySkipped, anySent, universeCount * channelCount);
}

void E131OutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "E1.31 Universe: %s   %d:%d:%d:%d:%d:%d  %s\n", description.c_str(), active, universe,
             startChannel, channelCount, type, universeCount, address.c_str());
}

void E131OutputData::GetRequiredChannelRange(int& first, int& last) {
    first = startChannel - 1;
    // Inclusive and 0-based: start 1 with two universes of 512 gives 0 to 1023.
    last = first + universeCount * channelCount - 1;
}

const std::string& E131OutputData::GetOutputTypeString() const { return E131_TYPE; }
