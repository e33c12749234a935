#pragma once

#include <string>
#include <vector>

// The multi-system sync service. Only what the command framework needs is
// here so far; sockets, packets and the systems table join with the sync
// service itself.
class MultiSync {
public:
    static MultiSync INSTANCE;

    // Whether this system sends sync packets to remotes.
    bool isMultiSyncEnabled() const noexcept { return sendingMultiSyncData; }

    void SendSeqOpenPacket(const std::string& filename);
    void SendSeqSyncStartPacket(const std::string& filename);
    void SendSeqSyncStopPacket(const std::string& filename);
    void SendSeqSyncPacket(const std::string& filename, int frames, float seconds);
    void SendBlankingDataPacket();

    // Sends a system command to the other systems (and runs it here when
    // this system is addressed). False when nothing could be sent.
    bool SendZUVCommandPacket(const std::string& hosts, const std::string& cmd,
                              const std::vector<std::string>& args);

    void SendMediaOpenPacket(const std::string& filename);
    void SendMediaSyncStartPacket(const std::string& filename);
    void SendMediaSyncStopPacket(const std::string& filename);
    void SendMediaSyncPacket(const std::string& filename, float seconds);

private:
    bool sendingMultiSyncData = false;
};

extern MultiSync* multiSync;
