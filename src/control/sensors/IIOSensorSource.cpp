/*
 * Keeps the latest value of each voltage channel of a Linux IIO converter, fed either from the
 * device's sample buffer or from its raw files. In buffer mode, channels are enabled first, then
 * Init opens the device and hands it to the reactor; the reactor's callback and update() both
 * drain it through readScans. When the device ends it is dropped, and a timer retries until it
 * opens again, while the old values stay. In raw mode, update() reads the files itself. m_lock
 * guards the values, descriptors and sample buffer, and getValue only returns what was stored
 * last.
 */
#include "IIOSensorSource.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "SensorJson.h"
#include "SensorReadBudget.h"
#include "SystemRoot.h"
#include "Timers.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"

namespace {

constexpr int kMaxChannels = 16;
// Room for this many scans per read: with three channels enabled the buffer holds 3 * 128 = 384
// samples, or 768 bytes.
constexpr int kScansPerRead = 128;

// sysfs attributes here take the digit and its NUL.
void writeAttribute(const std::string& path, const char* value) {
    FileDescriptor fd(OpenDeviceFile(path, O_WRONLY));
    if (fd.valid()) {
        ssize_t n = ::write(fd.get(), value, strlen(value) + 1);
        (void)n;
    }
}

// A file that is missing, unreadable or not ready within the read budget counts as off.
bool readLeadingOne(const std::string& path) {
    FileDescriptor fd(OpenDeviceFile(path));
    char c = 0;
    return fd.valid() && SensorReadBudget::WaitReadable(fd.get()) && ::read(fd.get(), &c, 1) == 1 && c == '1';
}

} // namespace

IIOSensorSource::IIOSensorSource(const Json::Value& config) :
    SensorSource(config),
    m_devId(sensorjson::integer(config, "devId", 0)) {
    // An explicit setting wins either way. Otherwise buffers are used only if both the buffer
    // switch and the device node exist.
    if (sensorjson::member(config, "useBuffers")) {
        m_useBuffers = sensorjson::flag(config, "useBuffers", false);
    } else {
        m_useBuffers = FileExists(devicePath("/buffer/enable")) &&
                       FileExists(SystemPath("/dev/iio:device" + std::to_string(m_devId)));
    }
    int count = 0;
    for (int i = 0; i < kMaxChannels; ++i) {
        if (FileExists(devicePath("/in_voltage" + std::to_string(i) + "_raw"))) {
            // The count is the highest channel number plus one, so a gap does not shift numbers:
            // with files for 0 and 3 there are four channels, and 1 and 2 stay at 0.
            count = i + 1;
        }
    }
    m_values.assign(count, 0);
    m_rawFiles.resize(count);
}

IIOSensorSource::~IIOSensorSource() {
    // Expires the weak pointer held by a waiting reopen timer, which then does nothing instead of
    // calling into a destroyed object.
    m_alive.reset();
    if (m_device.valid()) {
        writeAttribute(devicePath("/buffer/enable"), "0");
    }
}

std::string IIOSensorSource::devicePath(const std::string& file) const {
    return SystemPath("/sys/bus/iio/devices/iio:device" + std::to_string(m_devId) + file);
}

std::string IIOSensorSource::deviceName() const {
    return "/dev/iio:device" + std::to_string(m_devId);
}

// In buffer mode this belongs before Init, since openDevice reads the enable flags once: a channel
// added later joins the scans only at the next opening.
void IIOSensorSource::enable(int channel) {
    if (channel < 0 || channel >= channelCount()) {
        const std::string msg = "Sensor source " + m_id + " has no channel " + std::to_string(channel) + " (it has " +
                                std::to_string(channelCount()) + "); that channel reads 0";
        LogWarn(VB_GENERAL, "%s\n", msg.c_str());
        WarningHolder::AddWarning(msg);
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_useBuffers) {
        const std::string en = devicePath("/scan_elements/in_voltage" + std::to_string(channel) + "_en");
        if (FileExists(en)) {
            writeAttribute(en, "1");
        }
        // Remembered so that reopen can switch the channel on again.
        m_requested.push_back(channel);
    } else if (!m_rawFiles[channel].valid()) {
        m_rawFiles[channel].reset(OpenDeviceFile(devicePath("/in_voltage" + std::to_string(channel) + "_raw")));
    }
}

void IIOSensorSource::Init(Reactor& reactor) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_useBuffers || m_device.valid()) {
            return;
        }
        if (!openDevice()) {
            LogWarn(VB_GENERAL, "Could not open %s: %s\n", SystemPath(deviceName()).c_str(), strerror(errno));
            return;
        }
        fd = m_device.get();
    }
    m_reactor = &reactor;
    reactor.addReader(fd, [this](int) {
        onReadable();
        return false;
    });
}

// Needs m_lock held, and the channels switched on beforehand. The length is set before the buffer
// is enabled because the kernel refuses to change it on a running buffer.
bool IIOSensorSource::openDevice() {
    writeAttribute(devicePath("/buffer/length"), "8");
    writeAttribute(devicePath("/buffer/enable"), "1");
    m_device.reset(OpenDeviceFile(SystemPath(deviceName())));
    if (!m_device.valid()) {
        return false;
    }
    // The list is built in ascending channel order, and readScans relies on each scan holding its
    // 16-bit samples in that same order.
    m_enabled.clear();
    for (int i = 0; i < channelCount(); ++i) {
        if (readLeadingOne(devicePath("/scan_elements/in_voltage" + std::to_string(i) + "_en"))) {
            m_enabled.push_back(i);
        }
    }
    m_samples.assign(m_enabled.size() * kScansPerRead, 0);
    // Bytes left over from an earlier opening must not be joined to the new stream.
    m_pendingBytes = 0;
    return true;
}

void IIOSensorSource::onReadable() {
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The lock is released before dropDevice, which takes it again; std::mutex is not
        // recursive.
        if (readScans(&error) != ScanRead::Ended) {
            return;
        }
    }
    dropDevice(error ? strerror(error) : "it ended");
}

void IIOSensorSource::dropDevice(const std::string& reason) {
    FileDescriptor device;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Taking the descriptor out under the lock keeps update() from reading it while it is
        // being removed from the loop.
        device = std::move(m_device);
    }
    if (!device.valid()) {
        return;
    }
    // Out of the loop before the number can be given to another file. Not
    // under the lock: a multiplexer in front takes its own lock before this
    // source's.
    if (m_reactor) {
        m_reactor->removeReader(device.get());
    }
    device.reset();
    // The stored text also serves as the flag that the warning is out, and reopen needs the same
    // text to withdraw it.
    if (m_endedWarning.empty()) {
        m_endedWarning = "Sensor source " + m_id + " stopped reading " + deviceName() + " (" + reason +
                         "); its values are kept and the device is opened again every " +
                         std::to_string(kReopenDelayMS / 1000) + " seconds";
        LogWarn(VB_GENERAL, "%s\n", m_endedWarning.c_str());
        WarningHolder::AddWarning(m_endedWarning);
    }
    scheduleReopen();
}

// Sets one attempt; reopen calls this again for as long as the device does not open.
void IIOSensorSource::scheduleReopen() {
    std::weak_ptr<bool> alive = m_alive;
    Timers::INSTANCE.addTimer("Sensor source " + m_id + " reopen", GetTimeMS() + kReopenDelayMS, [this, alive] {
        if (alive.lock()) {
            reopen();
        }
    });
}

void IIOSensorSource::reopen() {
    if (!m_reactor) {
        return;
    }
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Something else may have opened the device since the timer was set; a second opening
        // would replace a watched descriptor.
        if (m_device.valid()) {
            return;
        }
        // A driver loaded again starts with its channels off.
        for (int channel : m_requested) {
            writeAttribute(devicePath("/scan_elements/in_voltage" + std::to_string(channel) + "_en"), "1");
        }
        if (openDevice()) {
            fd = m_device.get();
        }
    }
    if (fd < 0) {
        scheduleReopen();
        return;
    }
    m_reactor->addReader(fd, [this](int) {
        onReadable();
        return false;
    });
    LogInfo(VB_GENERAL, "Sensor source %s reads %s again\n", m_id.c_str(), deviceName().c_str());
    WarningHolder::RemoveWarning(m_endedWarning);
    m_endedWarning.clear();
}

// Averages one channel of interleaved samples, where stride is the number of channels per scan.
// From four scans on, one lowest and one highest sample are left out: 10, 12, 11, 90, 13 sum to
// 136, and (136 - 10 - 90) / 3 = 12.
int IIOSensorSource::TrimmedMean(const uint16_t* samples, int scans, int stride) {
    if (scans <= 0) {
        return 0;
    }
    long sum = 0;
    int lo = 0xFFFF;
    int hi = 0;
    for (int s = 0; s < scans; ++s) {
        const int v = samples[(size_t)s * stride];
        sum += v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    // With so few scans, dropping two would leave one sample or none, so the plain mean is used.
    if (scans < 4) {
        return (int)(sum / scans);
    }
    return (int)((sum - lo - hi) / (scans - 2));
}

// Needs m_lock held. Ended means the device must be dropped; Nothing means no new bytes, and Data
// that some came, though perhaps less than one scan.
IIOSensorSource::ScanRead IIOSensorSource::readScans(int* error) {
    if (!m_device.valid() || m_enabled.empty()) {
        return ScanRead::Nothing;
    }
    const size_t scanBytes = m_enabled.size() * sizeof(uint16_t);
    const size_t capacity = m_samples.size() * sizeof(uint16_t);
    uint8_t* buffer = reinterpret_cast<uint8_t*>(m_samples.data());
    // New bytes go behind the partial scan kept from last time. That part is shorter than a scan,
    // so the requested size stays above zero and a result of 0 really means the end.
    ssize_t n = ::read(m_device.get(), buffer + m_pendingBytes, capacity - m_pendingBytes);
    if (n == 0) {
        return ScanRead::Ended;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return ScanRead::Nothing;
        }
        if (error) {
            *error = errno;
        }
        return ScanRead::Ended;
    }
    const size_t total = m_pendingBytes + (size_t)n;
    // With two channels a scan is 4 bytes, so 10 bytes make 2 scans and leave 2 bytes pending.
    const int scans = (int)(total / scanBytes);
    // A read can end inside a scan: keep that part until the rest arrives,
    // so the channels never slip against the samples.
    m_pendingBytes = total % scanBytes;
    // The partial scan already sits at the start of the buffer, so nothing has to move and the
    // values stay.
    if (scans == 0) {
        return ScanRead::Data;
    }
    const int stride = (int)m_enabled.size();
    for (size_t k = 0; k < m_enabled.size(); ++k) {
        // Sample k of a scan belongs to the k-th enabled channel: with channels 0 and 3 enabled, k
        // = 1 fills m_values[3].
        m_values[m_enabled[k]] = TrimmedMean(m_samples.data() + k, scans, stride);
    }
    if (m_pendingBytes) {
        // Has to come after the means, because it overwrites the samples they are computed from.
        memmove(buffer, buffer + (size_t)scans * scanBytes, m_pendingBytes);
    }
    return ScanRead::Data;
}

// Each open channel gets the rounded mean of three readings: 100, 101 and 101 give 302 / 3, stored
// as 101. One failed reading discards the channel's whole set.
void IIOSensorSource::readRawFiles() {
    for (size_t ch = 0; ch < m_rawFiles.size(); ++ch) {
        const int fd = m_rawFiles[ch].get();
        if (fd < 0) {
            continue;
        }
        double sum = 0;
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            char buf[24] = {};
            // A seek error is harmless: the attribute is read from its start.
            lseek(fd, 0, SEEK_SET);
            if (!SensorReadBudget::WaitReadable(fd)) {
                // Out of time, or stopping: the rest keep their values too.
                return;
            }
            // Reading one byte less than the zeroed buffer holds leaves a terminating NUL for
            // strtol.
            ssize_t n = ::read(fd, buf, 23);
            ok = n > 0;
            sum += ok ? strtol(buf, nullptr, 10) : 0;
        }
        // A failed read keeps the last value.
        if (ok) {
            m_values[ch] = (int)std::lround(sum / 3.0);
        }
    }
}

// The force argument has no effect: there is no sample history here to discard.
void IIOSensorSource::update(bool) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_useBuffers) {
        // An end seen here is seen again by the main loop's callback, which
        // drops the device: only the loop may change what it watches.
        readScans();
    } else {
        readRawFiles();
    }
}

int IIOSensorSource::getValue(int channel) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (channel < 0 || channel >= channelCount()) {
        return 0;
    }
    // Returns the stored value without reading the device; a channel that was never read is still
    // at its initial 0.
    return m_values[channel];
}
