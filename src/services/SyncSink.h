#pragma once

#include <string>
#include <vector>

// Where a master's sync packets go. The sequence player, the media outputs
// and media entries, the output pump and the command manager send through
// it without knowing the sync service, which implements it. Each call runs
// on the sender's thread: the channel-output thread for sequence positions,
// the main loop, HTTP and command threads and the media outputs for the
// rest; an implementation must not block them.
class SyncSink {
public:
    virtual ~SyncSink() = default;

    // True while this system sends sync packets; senders skip the work of
    // preparing them otherwise.
    virtual bool isMultiSyncEnabled() const noexcept = 0;

    virtual void SendSeqOpenPacket(const std::string& filename) = 0;
    virtual void SendSeqSyncStartPacket(const std::string& filename) = 0;
    virtual void SendSeqSyncStopPacket(const std::string& filename) = 0;
    virtual void SendSeqSyncPacket(const std::string& filename, int frames, float seconds) = 0;
    virtual void SendBlankingDataPacket() = 0;

    virtual void SendMediaOpenPacket(const std::string& filename) = 0;
    virtual void SendMediaSyncStartPacket(const std::string& filename) = 0;
    virtual void SendMediaSyncStopPacket(const std::string& filename) = 0;
    virtual void SendMediaSyncPacket(const std::string& filename, float seconds) = 0;

    // A command for the systems named in hosts; false when it could not be
    // sent to them.
    virtual bool SendZUVCommandPacket(const std::string& hosts, const std::string& cmd,
                                      const std::vector<std::string>& args) = 0;
};

// The process's sink: the sync service once it exists, else one that sends
// nothing and reports sync as off. Any thread.
SyncSink& TheSyncSink() noexcept;
// Installs the sync service's sink; nullptr puts the silent one back.
void SetSyncSink(SyncSink* sink) noexcept;
