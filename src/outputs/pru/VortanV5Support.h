#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "Reactor.h" // FDCallbackMap

class PixelString;

// A serial line on which v5 smart receivers answer; its packets are read
// and decoded on the daemon's main loop.
class VortanV5Listener {
public:
    // description: {"pin": header pin with a UART role}. Opens the UART's
    // device read-only at 800,000 baud, 8N1; fd stays -1 when it does not open.
    explicit VortanV5Listener(const Json::Value& description);
    ~VortanV5Listener();
    VortanV5Listener(const VortanV5Listener&) = delete;
    VortanV5Listener& operator=(const VortanV5Listener&) = delete;

    // Main loop, when fd is readable: reads and decodes what came. On
    // hang-up or a read error the line is closed (the main loop's epoll set
    // forgets a closed descriptor) and fd becomes -1. Returns false: the
    // packets carry no channel data.
    bool readCallback();

    // A line that talks all the time logs one line about its reads at most
    // this often.
    static constexpr std::chrono::seconds kReportInterval{ 1 };
    // Main loop: what the line has brought in all.
    unsigned long long bytesRead() const noexcept { return m_bytesInAll; }

    int fd = -1;

private:
    void closeLine();

    std::string m_device;
    // What was read since the last line about it, and in all.
    std::chrono::steady_clock::time_point m_lastReport{};
    bool m_reported = false;
    unsigned long long m_readsSinceReport = 0;
    unsigned long long m_bytesSinceReport = 0;
    unsigned long long m_bytesInAll = 0;
};

// The v5 smart receivers of one output: the receiver chains, whose
// configuration packets the output sends, and the listeners on the cape's
// UARTs. Built on the main thread in the output's Init.
class VortanV5Support {
public:
    // Four consecutive ports of an output (members may be null, not owned)
    // that one packet configures.
    class ReceiverChain {
    public:
        // Builds the chain's packet and encodes it into target (the chain's
        // first port's area, see VortanV5Codec.h). False, target untouched,
        // when no member is a v5 port or the packet cannot be encoded.
        bool generateConfigPacket(uint8_t* target) const;
        // The packet before encoding.
        Json::Value configPacket() const;

        PixelString* ports[4] = { nullptr, nullptr, nullptr, nullptr };
        int listenerIndex = -1;
    };

    VortanV5Support() = default;
    ~VortanV5Support();
    VortanV5Support(const VortanV5Support&) = delete;
    VortanV5Support& operator=(const VortanV5Support&) = delete;

    ReceiverChain* addReceiverChain(PixelString* port1, PixelString* port2, PixelString* port3, PixelString* port4,
                                    int listenerIndex);
    // One listener per element of the array (a pinout's "vortanV5Listeners").
    void addListeners(const Json::Value& listeners);
    // Main thread, before the main loop starts: a read callback for every
    // listener whose line is open.
    void addControlCallbacks(FDCallbackMap& callbacks);

    const std::vector<std::unique_ptr<ReceiverChain>>& chains() const noexcept { return m_chains; }
    const std::vector<std::unique_ptr<VortanV5Listener>>& listeners() const noexcept { return m_listeners; }

private:
    std::vector<std::unique_ptr<ReceiverChain>> m_chains;
    std::vector<std::unique_ptr<VortanV5Listener>> m_listeners;
};
