/*
 * Helpers for output target tests: they build a target's JSON, turn prepared messages into strings
 * that are easy to compare, look up warnings and fill channel data with a pattern.
 */
#include "TargetTestSupport.h"

#include <arpa/inet.h>

#include "Warnings.h"
#include "common.h"

namespace targettest {

Json::Value Target(const std::string& json) {
    return LoadJsonFromString(json);
}

void StampAsSent(UDPOutputData& target) {
    // Targets of other kinds give a null cast and are left alone.
    if (auto* universes = dynamic_cast<UniverseOutputData*>(&target)) {
        universes->StampQueuedUniverses();
    }
}

std::string Packet(const mmsghdr& m) {
    std::string p;
    for (size_t i = 0; i < m.msg_hdr.msg_iovlen; i++) {
        p.append(static_cast<const char*>(m.msg_hdr.msg_iov[i].iov_base), m.msg_hdr.msg_iov[i].iov_len);
    }
    return p;
}

uint8_t Byte(const std::string& p, int at) {
    // Plain char may be signed; the cast keeps bytes from 128 up positive.
    return static_cast<uint8_t>(p[at]);
}

std::string Destination(const mmsghdr& m) {
    // Assumes an IPv4 address in the message.
    auto* a = static_cast<const sockaddr_in*>(m.msg_hdr.msg_name);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

bool HasWarning(const std::string& text) {
    for (auto& w : WarningHolder::GetWarnings()) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

void UDPTargetFixture::FillChannels(size_t count, int step, int offset) {
    for (size_t i = 0; i < count; i++) {
        // Values wrap at 256: with step 1 and offset 0, channel 256 holds 0 again.
        channels[i] = static_cast<unsigned char>(i * step + offset);
    }
}

} // namespace targettest
