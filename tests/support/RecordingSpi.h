#pragma once

// A stand-in for an SPI device this machine does not have: it answers each
// transfer with scripted bytes and records what was sent and at what speed.

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "SPIUtils.h"

namespace zuvtest {

// What every handle opened by one opener shares: the script and the record.
struct SpiScript {
    std::mutex lock;
    bool opens = true;                      // false: opening the device fails
    std::vector<uint8_t> answer;            // the first bytes every transfer receives
    int result = -2;                        // -2: the full count, else this result
    std::vector<int> openedSpeeds;          // speed of each handle opened
    std::vector<std::vector<uint8_t>> sent; // each transfer's transmitted bytes

    std::vector<std::vector<uint8_t>> sentFrames() {
        std::lock_guard<std::mutex> l(lock);
        return sent;
    }
};

class RecordingSpi : public SPIUtils {
public:
    RecordingSpi(int channel, int speed, std::shared_ptr<SpiScript> script) :
        SPIUtils(channel, speed, StandIn{}),
        m_script(std::move(script)) {}

    int xfer(uint8_t* tx, uint8_t* rx, int count) override {
        std::lock_guard<std::mutex> l(m_script->lock);
        m_script->sent.emplace_back(tx, tx + count);
        uint8_t* in = rx ? rx : tx;
        memset(in, 0, (size_t)count);
        if (!m_script->answer.empty()) {
            memcpy(in, m_script->answer.data(), std::min<size_t>(m_script->answer.size(), (size_t)count));
        }
        return m_script->result == -2 ? count : m_script->result;
    }

private:
    std::shared_ptr<SpiScript> m_script;
};

// An opener for SetVortanSpiOpener that hands out recording handles.
inline auto RecordingSpiOpener(std::shared_ptr<SpiScript> script) {
    return [script](int channel, int speed) -> std::unique_ptr<SPIUtils> {
        std::lock_guard<std::mutex> l(script->lock);
        script->openedSpeeds.push_back(speed);
        if (!script->opens) {
            return std::make_unique<SPIUtils>(99, speed); // /dev/spidev0.99 never exists here
        }
        return std::make_unique<RecordingSpi>(channel, speed, script);
    };
}

} // namespace zuvtest
