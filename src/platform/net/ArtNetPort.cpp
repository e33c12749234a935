#include "ArtNetPort.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "DescriptorLimit.h"
#include "log.h"

namespace {

constexpr int SOCKET_BUFFER_SIZE = 512 * 1024;

// Made by the bridge or by the Art-Net output, whichever needs it first, so
// it is reached only under its lock.
std::mutex artnetLock;
FileDescriptor artnetSock;

// Filled and read on the main loop only.
std::map<int, ArtNetOpcodeHandler> opcodeHandlers;

// What ends the daemon is logged whatever the log levels, on a line of its
// own. The process ends at once: plug-ins are loaded and threads run.
[[noreturn]] void failed(const char* format) {
    const int error = errno;
    const std::string line = std::string(format) + "\n";
    LogErr(VB_E131BRIDGE, line.c_str(), SystemErrorText(error).c_str());
    ExitNow(1);
}

} // namespace

FileDescriptor OpenBoundSocket(int port, const char* socketError, const char* bindError, bool broadcast) {
    FileDescriptor sock(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int fd = sock.get();
    if (fd < 0) {
        failed(socketError);
    }
    if (broadcast) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
#ifdef SO_NO_CHECK
        setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof(one));
#endif
    }
    int size = SOCKET_BUFFER_SIZE;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, (sockaddr*)&addr, sizeof(addr)) < 0) {
        failed(bindError);
    }
    return sock;
}

int CreateArtNetSocket() {
    std::lock_guard<std::mutex> l(artnetLock);
    if (!artnetSock.valid()) {
        artnetSock = OpenBoundSocket(ARTNET_PORT, "ArtNet socket failed: %s", "ArtNet bind failed: %s", true);
    }
    return artnetSock.get();
}

int ArtNetSocket() {
    std::lock_guard<std::mutex> l(artnetLock);
    return artnetSock.get();
}

void CloseArtNetPort() {
    {
        std::lock_guard<std::mutex> l(artnetLock);
        artnetSock.reset();
    }
    opcodeHandlers.clear();
}

void AddArtNetOpcodeHandler(int opCode, ArtNetOpcodeHandler handler) {
    opcodeHandlers[opCode] = std::move(handler);
}

void RemoveArtNetOpcodeHandler(int opCode) {
    opcodeHandlers.erase(opCode);
}

bool HandleArtNetOpcode(int opCode, const uint8_t* packet, int length, int64_t packetTime) {
    auto it = opcodeHandlers.find(opCode);
    if (it == opcodeHandlers.end() || !it->second) {
        return false;
    }
    return it->second(packet, length, packetTime);
}
