/*
 * Measures one ICMP round trip to an IPv4 host. ping resolves the name, opens the shared socket if
 * need be, builds an echo request, discards queued datagrams, sends, and then polls until
 * IsOurReply accepts a datagram or the deadline passes. pingLock guards pingSocket and
 * pingSocketIsRaw from opening the socket to the return, so a call may wait for another's timeout
 * before its own clock starts. Whether the socket is raw decides where the ICMP header is looked
 * for and whether the identifier is compared.
 */
#include "ping.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Opened by the first ping and kept for the life of the process.
int pingSocket = -1;
bool pingSocketIsRaw = false;
std::mutex pingLock;

constexpr int ECHO_SIZE = 64;
constexpr int IP_HEADER_SIZE = 20;

// The one's complement of the one's complement sum of 16-bit words. Words are loaded and the
// result stored in host order through memcpy, so no byte swapping is needed. The checksum field
// itself must still be zero when this runs.
uint16_t InternetChecksum(const uint8_t* data, int length) {
    uint32_t sum = 0;
    for (int i = 0; i + 1 < length; i += 2) {
        uint16_t word;
        memcpy(&word, data + i, 2);
        sum += word;
    }
    if (length & 1) {
        sum += data[length - 1];
    }
    // Folds the carries back into the low 16 bits, repeating because a fold can carry again:
    // 0x1FFFF becomes 0xFFFF + 1 = 0x10000, then 1.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

bool ResolveHost(const std::string& host, in_addr& address) {
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return true;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    // The AF_INET hint makes this cast valid; the first address returned is the one used.
    address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

bool OpenPingSocket() {
    if (pingSocket >= 0) {
        return true;
    }
    // Raw sockets need root; others may use ICMP datagram sockets when the
    // system's ping group range allows.
    pingSocketIsRaw = geteuid() == 0;
    pingSocket = socket(AF_INET, (pingSocketIsRaw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (pingSocket < 0) {
        perror("socket");
        return false;
    }
    return true;
}

// True when the datagram is the echo reply to our request. A raw socket
// delivers the IP header in front; a datagram socket delivers the ICMP
// message alone and has the kernel manage (and filter by) the identifier.
bool IsOurReply(const uint8_t* reply, int length, const uint8_t* request) {
    int offset = 0;
    if (pingSocketIsRaw) {
        if (length < IP_HEADER_SIZE + 8) {
            return false;
        }
        // The low four bits count the header in 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24,
        // so the length is checked again with the real offset.
        offset = (reply[0] & 0x0F) * 4;
        if (offset < IP_HEADER_SIZE || length < offset + 8) {
            return false;
        }
    } else if (length < 8) {
        return false;
    }
    const uint8_t* icmp = reply + offset;
    if (icmp[0] != 0) {
        return false;
    }
    if (pingSocketIsRaw && memcmp(icmp + 4, request + 4, 2) != 0) {
        return false;
    }
    return memcmp(icmp + 6, request + 6, 2) == 0;
}

} // namespace

int ping(const std::string& host, int timeoutMs) {
    in_addr address;
    if (!ResolveHost(host, address)) {
        fprintf(stderr, "unknown host %s\n", host.c_str());
        return -1;
    }

    std::lock_guard<std::mutex> lock(pingLock);
    if (!OpenPingSocket()) {
        return -1;
    }

    uint8_t request[ECHO_SIZE] = { 0 };
    request[0] = 8; // echo request
    uint16_t id = static_cast<uint16_t>(getpid() & 0xFFFF);
    memcpy(request + 4, &id, 2);
    const uint8_t* addressBytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
    // The sequence field holds the address's last two octets, which IsOurReply compares. Two
    // echoes to one host therefore look alike, which is why the queue is emptied before sending.
    request[6] = addressBytes[2];
    request[7] = addressBytes[3];
    uint16_t checksum = InternetChecksum(request, ECHO_SIZE);
    memcpy(request + 2, &checksum, 2);

    sockaddr_in destination;
    memset(&destination, 0, sizeof(destination));
    destination.sin_family = AF_INET;
    destination.sin_addr = address;

    // Drop replies left over from an earlier echo that timed out.
    uint8_t reply[192];
    while (recv(pingSocket, reply, sizeof(reply), MSG_DONTWAIT) > 0) {
    }

    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::milliseconds(timeoutMs);
    if (sendto(pingSocket, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&destination),
               sizeof(destination)) < 0) {
        perror("sendto error");
    }

    while (true) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return 0;
        }
        // Rounds up so that a remainder below a millisecond, say 0.4 ms, waits 1 ms instead of
        // polling with 0 in a busy loop.
        int waitMs =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        pollfd pfd = { pingSocket, POLLIN, 0 };
        int ready = poll(&pfd, 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("select()");
            return -1;
        }
        if (ready == 0) {
            continue; // the deadline check above ends the wait
        }
        ssize_t length = recvfrom(pingSocket, reply, sizeof(reply), MSG_DONTWAIT, nullptr, nullptr);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            perror("recvfrom error");
            return -1;
        }
        if (length < (pingSocketIsRaw ? IP_HEADER_SIZE + 8 : 8)) {
            return -1;
        }
        if (IsOurReply(reply, static_cast<int>(length), request)) {
            auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
            // A result of 0 is reserved for a timeout, hence the floor of 1.
            return micros < 1 ? 1 : static_cast<int>(micros);
        }
    }
}
