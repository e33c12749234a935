#pragma once

#include <string>
#include <vector>

#include <json/value.h>

// The multi-system sync service. So far it opens no socket and knows no
// system: the sockets, packets and the systems table join with the sync
// service itself.
class MultiSync {
public:
    static MultiSync INSTANCE;

    // Opens the control sockets of a sending system; false when it cannot start.
    bool Init();
    void ShutdownSync();

    // The receive socket the main loop watches, -1 when closed.
    int GetControlSocket() const noexcept { return m_receiveSock; }
    // Reads the waiting control packets; called by the main loop.
    void ProcessControlPacket(bool pingOnly);

    void Discover();
    void PeriodicPing();

    // {"systems": [...]}: this system's own entries, or every known system.
    Json::Value GetSystems(bool localOnly, bool timestamps);
    // {"systems": [...]}: packet counters per source system.
    Json::Value GetSyncStats();
    void ResetSyncStats();

    void SendSeqOpenPacket(const std::string& filename);
    void SendSeqSyncStartPacket(const std::string& filename);
    void SendSeqSyncStopPacket(const std::string& filename);
    void SendSeqSyncPacket(const std::string& filename, int frames, float seconds);
    void SendBlankingDataPacket();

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

private:
    int m_receiveSock = -1;
};

extern MultiSync* multiSync;
