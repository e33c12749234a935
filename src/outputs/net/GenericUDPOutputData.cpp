/*
 * Turns a line of space-separated tokens into a list of datagram parts once, then reuses that list
 * for every frame. The constructor checks address, channel range and port, lets ParseTokens split
 * the line into fixed chunks and channel-data placeholders, and builds one iovec per chunk.
 * PrepareData then only points the placeholder iovecs at the current frame and queues the message.
 * Any check that fails leaves the target invalid, and PrepareData skips it from then on.
 */
#include "GenericUDPOutputData.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

#include "ChannelLimits.h"
#include "JsonFieldReader.h"
#include "Warnings.h"
#include "log.h"

const std::string GenericUDPOutputData::GENERIC_UDP_TYPE = "GenericUDP";

namespace {

// The low 8 bits of the hexadecimal number at the start of text; digits
// tells how many hexadecimal digits there were before anything else.
unsigned char HexByte(const std::string& text, size_t& digits) {
    // Masking at each step keeps the value from overflowing on long input: "1F3" goes 0x01, 0x1F,
    // 0xF3 with digits 3. Text without a leading hexadecimal digit gives 0 with digits 0.
    unsigned value = 0;
    digits = 0;
    while (digits < text.size() && isxdigit((unsigned char)text[digits])) {
        const char c = (char)tolower((unsigned char)text[digits]);
        value = ((value << 4) | (unsigned)(isdigit((unsigned char)c) ? c - '0' : c - 'a' + 10)) & 0xFF;
        digits++;
    }
    return (unsigned char)value;
}

} // namespace

GenericUDPOutputData::GenericUDPOutputData(const Json::Value& config) : UDPOutputData(config) {
    JsonFieldReader r(config);
    tokens = r.getString("tokens");
    port = r.getInt("port");
    // The address is cut to 64 characters to keep the messages short.
    const std::string name = "GenericUDP output " + description + " to " + address.substr(0, 64);

    in_addr_t a = ResolveAddress();
    if (!valid) {
        // Also when inactive: the user should know before switching it on.
        if (!active) {
            WarningHolder::AddWarning(AddressMissing() ? NoAddressWarning() : UnresolvedWarning(address));
        }
        return;
    }

    // A range the channel buffer cannot hold is refused rather than read
    // out of bounds; a datagram without a port cannot be sent anywhere.
    std::string refused;
    // Only the first problem found is reported. The negative count is ruled out before ChannelsFit
    // sees it.
    if (!r.ok()) {
        refused = name + ": " + r.error();
    } else if (channelCount < 0 || !ChannelsFit(channelCount)) {
        refused = DoesNotFit(name + " at channel " + std::to_string(startChannel) + " with " +
                             std::to_string(channelCount) + " channels");
    } else if (port <= 0 || port > 65535) {
        refused = name + (port == 0 ? " has no port" : " has the invalid port " + std::to_string(port));
    }
    if (!refused.empty()) {
        valid = false;
        Disable(refused + " - disabling output");
        return;
    }

    destination.sin_family = AF_INET;
    // The range check above guarantees that the port fits the 16 bits htons takes.
    destination.sin_port = htons(port);
    destination.sin_addr.s_addr = a;
    // Decided by the last octet alone, without a netmask: an address ending in 255 counts as
    // broadcast. ntohl is needed because the address is held in network byte order.
    broadcast = (ntohl(a) & 0xFF) == 255;

    ParseTokens();
    if (chunks.empty()) {
        valid = false;
        Disable(name + " has no tokens to send - disabling output");
        return;
    }
    if (dataChunks.empty()) {
        std::string warning = name + ": the tokens hold no {data}, no channel data is sent";
        LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
        WarningHolder::AddWarning(warning);
    }
    // The iovecs point into the strings held by chunks, so chunks must not be changed or resized
    // after this. A short string may keep its bytes inside the string object, so even moving the
    // elements would leave the pointers stale.
    iovecs.resize(chunks.size());
    for (size_t i = 0; i < chunks.size(); i++) {
        iovecs[i].iov_base = chunks[i].data();
        iovecs[i].iov_len = chunks[i].size();
    }
    for (size_t i : dataChunks) {
        // The length of a placeholder is fixed here; its base still points at an empty string
        // until PrepareData sets it for the frame.
        iovecs[i].iov_len = channelCount;
    }
    // The system refuses larger datagrams on every send; say so once, now.
    size_t datagram = 0;
    // The sum covers literal bytes and every {data}, so a line with {data} twice counts the
    // channels twice. Four literal bytes and 65504 channels make 65508, one too many.
    for (const iovec& v : iovecs) {
        datagram += v.iov_len;
    }
    if (datagram > MAX_DATAGRAM_BYTES) {
        valid = false;
        Disable(name + " would send datagrams of " + std::to_string(datagram) + " bytes, more than the " +
                std::to_string(MAX_DATAGRAM_BYTES) + " a UDP datagram holds - disabling output");
    }
}

GenericUDPOutputData::~GenericUDPOutputData() {
}

void GenericUDPOutputData::ParseTokens() {
    const unsigned count = (unsigned)channelCount;
    const unsigned pixels = count / 3;
    // Built with an explicit length of one, so a zero byte is kept rather than ending the string.
    auto low = [](unsigned v) { return std::string(1, (char)(v & 0xFF)); };
    auto lowFirst = [&](unsigned v) { return low(v) + low(v >> 8); };
    auto highFirst = [&](unsigned v) { return low(v >> 8) + low(v); };
    // With 300 channels, {S} gives 0x2C, {S2} gives 2C 01 and {s2} gives 01 2C; the 100 pixels
    // make {P} 0x64. Pixels round down, so 100 channels count as 33.
    const std::map<std::string, std::string> counts = {
        { "{P}", low(pixels) },       { "{p}", low(pixels) },       { "{P1}", low(pixels) },
        { "{p1}", low(pixels) },      { "{S}", low(count) },        { "{s}", low(count) },
        { "{S1}", low(count) },       { "{s1}", low(count) },       { "{S2}", lowFirst(count) },
        { "{s2}", highFirst(count) }, { "{P2}", lowFirst(pixels) }, { "{p2}", highFirst(pixels) },
    };

    std::string current;
    // Moves the literal bytes gathered so far into a chunk of their own. Nothing is added when
    // there are none, as between two {data} in a row.
    auto closeChunk = [&]() {
        if (!current.empty()) {
            chunks.push_back(current);
            current.clear();
        }
    };
    auto hexWord = [&](const std::string& word, const std::string& digits) {
        size_t n = 0;
        // One byte is added whatever the digits are, so a malformed word still takes its place in
        // the layout: "0x5" sends 0x05 and warns.
        current += (char)HexByte(digits, n);
        if (n != 2 || n != digits.size()) {
            LogWarn(VB_CHANNELOUT, "GenericUDP output %s: token '%s' is not two hexadecimal digits, 0x%02X is sent\n",
                    description.c_str(), word.c_str(), (unsigned char)current.back());
        }
    };

    size_t pos = 0;
    while (pos <= tokens.size()) {
        size_t end = tokens.find(' ', pos);
        if (end == std::string::npos) {
            end = tokens.size();
        }
        const std::string word = tokens.substr(pos, end - pos);
        // Stepping past the end makes the last word end the loop, and an empty token line passes
        // through once with an empty word.
        pos = end + 1;
        if (word.empty()) {
            continue;
        }
        // Tested before the other forms, so one or two characters are sent as they stand, even
        // "#A" or "0x". The separating spaces themselves are not sent.
        if (word.size() <= 2) {
            current += word;
        } else if (word == "{data}") {
            // Earlier literals must be closed first so that the recorded index is that of the
            // empty chunk added next. "AB {data} 0xFF" gives three chunks with the placeholder at
            // index 1.
            closeChunk();
            dataChunks.push_back(chunks.size());
            chunks.emplace_back();
        } else if (auto c = counts.find(word); c != counts.end()) {
            current += c->second;
        } else if (word[0] == '{') {
            printf("Unknown token -%s-", word.c_str());
            fflush(stdout);
            LogWarn(VB_CHANNELOUT, "GenericUDP output %s: unknown token '%s' is sent as text\n", description.c_str(),
                    word.c_str());
            current += word;
        } else if (word.compare(0, 2, "0x") == 0) {
            hexWord(word, word.substr(2));
        } else if (word[0] == '#') {
            hexWord(word, word.substr(1));
        } else {
            LogWarn(VB_CHANNELOUT, "GenericUDP output %s: token '%s' is not understood and is left out\n",
                    description.c_str(), word.c_str());
        }
    }
    // Literals after the last {data} are still pending here.
    closeChunk();
}

bool GenericUDPOutputData::IsPingable() {
    return !broadcast;
}

void GenericUDPOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    // Channels are numbered from 1 in the configuration, the buffer from 0.
    const int start = startChannel - 1;
    // The order matters: the frame is looked at only once the target is known to be valid, and so
    // its range to fit.
    if (!valid || !active || chunks.empty() || !NeedToOutputFrame(channelData, start, 0, channelCount)) {
        skippedFrames++;
        return;
    }
    for (size_t i : dataChunks) {
        // No channel bytes are copied at this step; each placeholder refers straight to the frame.
        iovecs[i].iov_base = channelData + start;
    }
    // Broadcast targets share one message list, while others are listed under their own address.
    AddMessage(msgs.GetMessages(broadcast ? BROADCAST_KEY : destination.sin_addr.s_addr), &destination, iovecs.data(),
               iovecs.size());
    SaveFrame(channelData, start, channelCount);
    skippedFrames = 0;
}

void GenericUDPOutputData::DumpConfig() {
}

const std::string& GenericUDPOutputData::GetOutputTypeString() const {
    return GENERIC_UDP_TYPE;
}
