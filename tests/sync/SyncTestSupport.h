#pragma once

// Shared pieces of the sync service tests: a peer namespace on a veth pair
// that sees what the service sends, a hook that records every call, and the
// settings a test changes put back afterwards.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MultiSync.h"
#include "MultiSyncPackets.h"
#include "support/NetNamespace.h"

namespace zuvtest {

// Records the calls of every hook as text lines ("SeqSync a.vseq 4").
class RecordingSyncPlugin : public MultiSyncPlugin {
public:
    void SendSeqOpenPacket(const std::string& f) override { add("SeqOpen " + f); }
    void SendSeqSyncStartPacket(const std::string& f) override { add("SeqStart " + f); }
    void SendSeqSyncStopPacket(const std::string& f) override { add("SeqStop " + f); }
    void SendSeqSyncPacket(const std::string& f, int frames, float) override {
        add("SeqSync " + f + " " + std::to_string(frames));
    }
    void ShutdownSync() override { add("Shutdown"); }
    void SendMediaOpenPacket(const std::string& f) override { add("MediaOpen " + f); }
    void SendMediaSyncStartPacket(const std::string& f) override { add("MediaStart " + f); }
    void SendMediaSyncStopPacket(const std::string& f) override { add("MediaStop " + f); }
    void SendMediaSyncPacket(const std::string& f, float) override { add("MediaSync " + f); }
    void SendBlankingDataPacket() override { add("Blank"); }
    void SendPluginData(const std::string& name, const uint8_t*, int len) override {
        add("Plugin " + name + " " + std::to_string(len));
    }
    void SendZUVCommandPacket(const std::string& hosts, const std::string& cmd,
                              const std::vector<std::string>&) override {
        add("Command " + hosts + " " + cmd);
    }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_calls;
    }

private:
    void add(const std::string& call) {
        std::lock_guard<std::mutex> l(m_lock);
        m_calls.push_back(call);
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// A received sync packet in a comparable form.
struct SeenSync {
    int action;
    int fileType;
    uint32_t frame;
    float seconds;
    std::string filename;
};
std::vector<SeenSync> SyncPackets(const std::vector<std::string>& datagrams);

// Every setting the sync service reads goes back to its default, and the
// mode to player, after each test.
class SyncSettingsGuard {
public:
    SyncSettingsGuard();
    ~SyncSettingsGuard();
};

} // namespace zuvtest
