#pragma once

// A sync sink that says this system leads a show and sends nothing; tests
// override the calls they want to see.

#include <string>
#include <vector>

#include "SyncSink.h"

namespace zuvtest {

class LeadingSyncSink : public SyncSink {
public:
    bool isMultiSyncEnabled() const noexcept override { return true; }
    void SendSeqOpenPacket(const std::string&) override {}
    void SendSeqSyncStartPacket(const std::string&) override {}
    void SendSeqSyncStopPacket(const std::string&) override {}
    void SendSeqSyncPacket(const std::string&, int, float) override {}
    void SendBlankingDataPacket() override {}
    void SendMediaOpenPacket(const std::string&) override {}
    void SendMediaSyncStartPacket(const std::string&) override {}
    void SendMediaSyncStopPacket(const std::string&) override {}
    void SendMediaSyncPacket(const std::string&, float) override {}
    bool SendZUVCommandPacket(const std::string&, const std::string&, const std::vector<std::string>&) override {
        return true;
    }
};

} // namespace zuvtest
