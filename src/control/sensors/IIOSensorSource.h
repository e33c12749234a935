#pragma once

#include <cstdint>
#include <memory>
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
    // reads the device from the main loop. Raw: nothing. A device that ends
    // or fails there is closed with a warning (a level-triggered loop would
    // wake for it without end) and opened again every few seconds, since a
    // driver that is loaded again brings it back.
    void Init(Reactor& reactor) override;
    // A channel the device does not have is refused with a warning.
    void enable(int channel) override;
    void update(bool force) override;
    int getValue(int channel) override;

    int channelCount() const noexcept { return (int)m_values.size(); }
    bool buffered() const noexcept { return m_useBuffers; }

    // How long a device that ended waits before it is opened again.
    static constexpr int kReopenDelayMS = 5000;

    // Mean of one channel over a read of scans: with four or more scans the
    // lowest and highest are dropped (integer division).
    static int TrimmedMean(const uint16_t* samples, int scans, int stride);

private:
    // What one read of the device brought.
    enum class ScanRead { Data, Nothing, Ended };

    std::string devicePath(const std::string& file) const;
    std::string deviceName() const;
    // Buffered mode, under the lock: sets the buffer up and opens the
    // device; false (with errno) when it did not open.
    bool openDevice();
    // The main loop's callback for the device.
    void onReadable();
    // On the main loop: drops the device and tries it again later.
    void dropDevice(const std::string& reason);
    void scheduleReopen();
    void reopen();
    // Under the lock; the errno of a failed read goes to error.
    ScanRead readScans(int* error = nullptr);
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
    std::vector<int> m_requested;    // channels enabled through enable()

    // The main loop's reactor (or a multiplexer's in front of it), for the
    // device to leave the loop and come back. Main loop only, like the
    // warning of a device that ended.
    Reactor* m_reactor = nullptr;
    std::string m_endedWarning;
    // A reopen timer that fires after this source is gone finds it expired.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
