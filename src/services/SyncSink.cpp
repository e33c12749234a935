/*
 * Holds the process's sync sink in an atomic pointer and substitutes one that does nothing while
 * none is installed, so senders can call it unconditionally.
 */
#include "SyncSink.h"

#include <atomic>

namespace {

class SilentSyncSink : public SyncSink {
public:
    bool isMultiSyncEnabled() const noexcept override { return false; }
    void SendSeqOpenPacket(const std::string&) override {}
    void SendSeqSyncStartPacket(const std::string&) override {}
    void SendSeqSyncStopPacket(const std::string&) override {}
    void SendSeqSyncPacket(const std::string&, int, float) override {}
    void SendBlankingDataPacket() override {}
    void SendMediaOpenPacket(const std::string&) override {}
    void SendMediaSyncStartPacket(const std::string&) override {}
    void SendMediaSyncStopPacket(const std::string&) override {}
    void SendMediaSyncPacket(const std::string&, float) override {}
    // Reports failure, so a caller does not take the command as sent.
    bool SendZUVCommandPacket(const std::string&, const std::string&, const std::vector<std::string>&) override {
        return false;
    }
};

SilentSyncSink silentSink;
// Constant-initialised, so a sink installed during static initialisation
// (the sync service's singleton) is never overwritten.
std::atomic<SyncSink*> installedSink{ nullptr };

} // namespace

SyncSink& TheSyncSink() noexcept {
    // Acquire pairs with the release in SetSyncSink, so a thread that sees the pointer also sees
    // the finished object. The sink is not owned and must outlive calls still using the reference.
    SyncSink* sink = installedSink.load(std::memory_order_acquire);
    return sink ? *sink : silentSink;
}

void SetSyncSink(SyncSink* sink) noexcept {
    installedSink.store(sink, std::memory_order_release);
}
