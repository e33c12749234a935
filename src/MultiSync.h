#pragma once

#include <string>
#include <vector>

// The multi-system sync service. Only what the command framework needs is
// here so far; sockets, packets and the systems table join with the sync
// service itself.
class MultiSync {
public:
    static MultiSync INSTANCE;

    // Sends a system command to the other systems (and runs it here when
    // this system is addressed). False when nothing could be sent.
    bool SendZUVCommandPacket(const std::string& hosts, const std::string& cmd,
                              const std::vector<std::string>& args);
};

extern MultiSync* multiSync;
