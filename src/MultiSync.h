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

    // Whether this system sends sync packets to remotes.
    bool isMultiSyncEnabled() const { return false; }

    void SendMediaOpenPacket(const std::string& filename);
    void SendMediaSyncStartPacket(const std::string& filename);
    void SendMediaSyncStopPacket(const std::string& filename);
    void SendMediaSyncPacket(const std::string& filename, float seconds);
};

extern MultiSync* multiSync;
