#include "E131.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

#include "common.h"
#include "log.h"
#include "settings.h"

const std::string E131OutputData::E131_TYPE = "e1.31";

namespace {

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
    0x00, 0x10, 0x00, 0x00,                                             // preamble, post-amble
    'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0x00, 0x00, 0x00,      // ACN packet identifier
    0x72, 0x6e,                                                         // root flags and length
    0x00, 0x00, 0x00, 0x04,                                             // root vector
    'V', 'O', 'R', 'T', 'A', 'N', ' ', 'Z', 'U', 'V', 0, 0, 0, 0, 0, 0, // CID; its tail from the UUID
    0x72, 0x58,                                                         // framing flags and length
    0x00, 0x00, 0x00, 0x02,                                             // framing vector
    // source name: 58 characters, padded to 64 bytes
    'Z', 'U', 'V', ' ', 'S', 'H', 'O', 'W', ' ', 'P', 'L', 'A', 'Y', 'E', 'R', ' ', 'E', '1', '.', '3', '1', ' ', 'O',
    'U', 'T', 'P', 'U', 'T', ' ', 'F', 'O', 'R', ' ', 'L', 'I', 'G', 'H', 'T', 'I', 'N', 'G', ' ', 'D', 'I', 'S', 'P',
    'L', 'A', 'Y', ' ', 'C', 'O', 'N', 'T', 'R', 'O', 'L', 'S', 0, 0, 0, 0, 0, 0,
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

constexpr int E131_CID_INDEX = 22;
constexpr int E131_CID_OWN_BYTES = 10; // "VORTAN ZUV"

// The last six bytes of the source identifier, so that every player is a
// source of its own to receivers that track sources: the last twelve hex
// digits of the system UUID (a UUID's node field). A UUID without them
// ("Unknown") is folded with the host name into six bytes instead.
void sourceIdentifierTail(unsigned char* tail) {
    const std::string uuid = getSetting("SystemUUID");
    std::string digits;
    for (char c : uuid) {
        if (HexDigitValue(c) >= 0) {
            digits += c;
        } else if (c != '-') {
            digits.clear();
            break;
        }
    }
    if (digits.size() >= 12) {
        const char* d = digits.data() + digits.size() - 12;
        for (int i = 0; i < 6; i++) {
            tail[i] = static_cast<unsigned char>(HexDigitValue(d[2 * i]) << 4 | HexDigitValue(d[2 * i + 1]));
        }
        return;
    }
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (char c : uuid + "/" + getSetting("HostName")) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    for (int i = 0; i < 6; i++) {
        tail[i] = static_cast<unsigned char>(hash >> (8 * i));
    }
}

void put16(unsigned char* at, int value) {
    at[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
    at[1] = static_cast<unsigned char>(value & 0xFF);
}

} // namespace

E131OutputData::E131OutputData(const Json::Value& config) : UniverseOutputData(config) {
    if (!ReadUniverseRun(config, "E1.31", 0xFFFF, priority)) {
        return;
    }

    in_addr_t unicast = 0;
    if (type == 0) {
        address.clear();
    } else {
        unicast = ResolveAddress();
    }

    unsigned char tail[6];
    sourceIdentifierTail(tail);

    addresses.resize(universeCount);
    for (int i = 0; i < universeCount; i++) {
        int u = universe + i;
        sockaddr_in& a = addresses[i];
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_port = htons(E131_DEST_PORT);
        if (type == 0) {
            char group[32];
            snprintf(group, sizeof(group), "239.255.%d.%d", u >> 8, u & 0xFF);
            inet_pton(AF_INET, group, &a.sin_addr);
        } else {
            a.sin_addr.s_addr = unicast;
        }

        auto header = std::make_unique<unsigned char[]>(E131_HEADER_LENGTH);
        memcpy(header.get(), E131_HEADER_TEMPLATE, E131_HEADER_LENGTH);
        memcpy(header.get() + E131_CID_INDEX + E131_CID_OWN_BYTES, tail, sizeof(tail));
        header[E131_PRIORITY_INDEX] = static_cast<unsigned char>(priority & 0xFF);
        put16(header.get() + E131_UNIVERSE_INDEX, u);
        put16(header.get() + E131_ROOT_LENGTH_INDEX, 0x7000 + channelCount + 110);
        put16(header.get() + E131_FRAMING_LENGTH_INDEX, 0x7000 + channelCount + 88);
        put16(header.get() + E131_DMP_LENGTH_INDEX, 0x7000 + channelCount + 11);
        put16(header.get() + E131_COUNT_INDEX, channelCount + 1);
        AddUniverse(std::move(header), E131_HEADER_LENGTH);
    }
}

E131OutputData::~E131OutputData() {
}

bool E131OutputData::IsPingable() {
    return type == 1;
}

void E131OutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || universeCount < 1) {
        return;
    }
    const uint32_t key = type == 0 ? E131_MULTICAST_KEY : addresses[0].sin_addr.s_addr;
    QueueUniverses(channelData, msgs.GetMessages(key));
}

sockaddr_in* E131OutputData::UniverseDestination(int index) {
    return &addresses[index];
}

void E131OutputData::StampUniverse(unsigned char* header) {
    header[E131_SEQUENCE_INDEX]++;
}

int E131OutputData::CountedHeaderByte() const {
    return E131_SEQUENCE_INDEX;
}

void E131OutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "E1.31 Universe: %s   %d:%d:%d:%d:%d:%d  %s\n", description.c_str(), active, universe,
             startChannel, channelCount, type, universeCount, address.c_str());
}

const std::string& E131OutputData::GetOutputTypeString() const {
    return E131_TYPE;
}
