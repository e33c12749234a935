#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "SensorSource.h"
#include "SystemHandles.h"

// The SoC's analog inputs through the kernel's industrial-I/O interface
// (iio:deviceN). Raw mode reads each enabled channel's in_voltageN_raw file;
// buffered mode reads scans from /dev/iio:deviceN on the main loop and
// keeps a trimmed mean of each read.
class IIOSensorSource : public SensorSource {
public:
    // "devId" (0) and "useBuffers" (when absent: buffered exactly when the
    // device has a buffer and a character device). The channels are the
    // in_voltageN_raw files present now (N below 16).
    explicit IIOSensorSource(const Json::Value& config);
    ~IIOSensorSource() override;

    // Buffered: opens the device, reads which channels are enabled and
    // reads the device from the main loop. Raw: nothing.
    void Init(Reactor& reactor) override;
    // A channel the device does not have is refused with a warning.
    void enable(int channel) override;
    void update(bool force) override;
    int getValue(int channel) override;

    int channelCount() const noexcept { return (int)m_values.size(); }
    bool buffered() const noexcept { return m_useBuffers; }

    // Mean of one channel over a read of scans: with four or more scans the
    // lowest and highest are dropped (integer division).
    static int TrimmedMean(const uint16_t* samples, int scans, int stride);

private:
    std::string devicePath(const std::string& file) const;
    void readScans();
    void readRawFiles();

    int m_devId = 0;
    bool m_useBuffers = false;
    std::mutex m_lock;
    std::vector<int> m_values;

    std::vector<FileDescriptor> m_rawFiles; // raw mode, one per channel

    FileDescriptor m_device;         // buffered mode
    std::vector<int> m_enabled;      // channel numbers in scan order
    std::vector<uint16_t> m_samples; // room for 128 scans
    size_t m_pendingBytes = 0;       // the start of a scan not yet whole
};
