#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Hooks a plug-in registers with the sync service to see every outgoing
// sync operation. Each runs on the thread that sends: the channel-output
// thread for sequence positions, the main loop, the HTTP threads and the
// media outputs for the rest; hooks of different threads may run at the
// same time (none waits for another's), and a removal returns once no
// hook of the plug-in runs. The order of the operations is part of the
// plug-in interface.
class MultiSyncPlugin {
public:
    virtual ~MultiSyncPlugin() {}

    virtual void SendSeqOpenPacket(const std::string& filename) {}
    virtual void SendSeqSyncStartPacket(const std::string& filename) {}
    virtual void SendSeqSyncStopPacket(const std::string& filename) {}
    // Every call, before the frame thinning.
    virtual void SendSeqSyncPacket(const std::string& filename, int frames, float seconds) {}
    virtual void ShutdownSync() {}

    virtual void SendMediaOpenPacket(const std::string& filename) {}
    virtual void SendMediaSyncStartPacket(const std::string& filename) {}
    virtual void SendMediaSyncStopPacket(const std::string& filename) {}
    // Every call, before the half-second thinning.
    virtual void SendMediaSyncPacket(const std::string& filename, float seconds) {}

    virtual void SendBlankingDataPacket() {}
    virtual void SendPluginData(const std::string& name, const uint8_t* data, int len) {}
    virtual void SendZUVCommandPacket(const std::string& host, const std::string& cmd,
                                      const std::vector<std::string>& args) {}
};
