#pragma once

#include <string>

// Sends one ICMP echo to the host (dotted IPv4 address or host name) and
// waits up to timeoutMs for its reply. Returns the round-trip time in
// microseconds (at least 1), 0 when no reply came in time, -1 on an error.
// Calls are serialised: one echo is in flight at a time in the process.
int ping(const std::string& host, int timeoutMs);
