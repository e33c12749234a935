#pragma once

#include <cstdint>
#include <functional>

#include "SystemHandles.h"

constexpr int ARTNET_PORT = 6454;

// The process's one Art-Net socket (broadcast, bound to port 6454), shared by
// the network input bridge, which receives on it, and the Art-Net output,
// which sends through it; whichever needs it first makes it.

// (packet, its length, receive time in MonotonicMS) -> data must go out at once.
typedef std::function<bool(const uint8_t* packet, int length, int64_t packetTime)> ArtNetOpcodeHandler;

// The socket, created on the first call; -1 when it could not be made.
int CreateArtNetSocket();
// The socket if it exists, else -1. Any thread.
int ArtNetSocket();
// Closes the socket and drops the opcode handlers (shutdown).
void CloseArtNetPort();

// Handlers for the opcodes of packets received on the socket. Main loop only.
void AddArtNetOpcodeHandler(int opCode, ArtNetOpcodeHandler handler);
void RemoveArtNetOpcodeHandler(int opCode);
// Runs the handler of opCode; false when there is none.
bool HandleArtNetOpcode(int opCode, const uint8_t* packet, int length, int64_t packetTime);

// A non-blocking, close-on-exec UDP socket bound to port on every address;
// the errors are format strings for strerror's text. A socket that cannot be
// made or bound ends the process with status 1 (ExitNow), after logging
// the error.
FileDescriptor OpenBoundSocket(int port, const char* socketError, const char* bindError, bool broadcast);
