/*
 * Packs pixel channels into LOR unit packets and writes them to a serial port as one block per
 * frame. Init reads the unit list, drops the units that unitProblem objects to and opens the port
 * if at least one is left. SendData encodes the kept units back to back into m_frame, adds a
 * heartbeat when one is due and sends everything together. EncodeLOREnhancedUnit repeats the range
 * checks itself, so it can also be called without Init.
 */
#include "LOREnhancedOutput.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "JsonFieldReader.h"
#include "LORHeartbeat.h"
#include "SerialOutputConfig.h"
#include "Warnings.h"
#include "log.h"

namespace {

constexpr int MaxUnitChannels = 510; // 170 pixels

// The first pixel written, counted from 1.
int firstPixel(const LOREnhancedOutputUnit& unit) {
    return std::max(unit.lorStartPixel, 1);
}

// Channels of the unit up to its last pixel written, skipped ones included.
long long unitChannels(const LOREnhancedOutputUnit& unit) {
    return 3LL * (firstPixel(unit) - 1 + static_cast<long long>(unit.numOfPixels));
}

} // namespace

// Maps each channel value to itself except 0, which goes out as 1, so the data bytes never contain
// the 0x00 that opens and closes a packet.
std::array<uint8_t, 256> LOREnhancedValueTable() {
    std::array<uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v) {
        table[v] = static_cast<uint8_t>(v == 0 ? 1 : v);
    }
    return table;
}

// Returns the number of bytes written to out, or 0 for a refused unit, in which case out is
// untouched. The caller must provide room for the whole packet, as no size is passed in.
size_t EncodeLOREnhancedUnit(const LOREnhancedOutputUnit& unit, const uint8_t* channels, unsigned int channelCount,
                             const std::array<uint8_t, 256>& valueTable, uint8_t* out) {
    // The limit is inclusive: start pixel 170 gives 510 and passes, 171 gives 513 and is refused.
    if (unit.lorStartPixel < 0 || 3LL * unit.lorStartPixel > MaxUnitChannels) {
        LogErr(VB_CHANNELOUT, "Invalid LOR Start Pixel. Unit %d, Start Pixel %d\n", unit.unitId, unit.lorStartPixel);
        return 0;
    }
    const long long total = unitChannels(unit);
    if (unit.numOfPixels < 0 || total > MaxUnitChannels) {
        LogErr(VB_CHANNELOUT, "More than 510 Channels, ie 170 pixels, per unit. Unit %d, Total channels: %d\n",
               unit.unitId, static_cast<int>(total));
        return 0;
    }
    // A start below channel 1 would read before the output's channels.
    if (unit.zuvStartAddr < 1 || total + unit.zuvStartAddr - 1 > static_cast<long long>(channelCount)) {
        LogErr(VB_CHANNELOUT, "Invalid ZUV Channel Range. Unit %d\n", unit.unitId);
        return 0;
    }
    if (unit.unitId < 1 || unit.unitId > 240) {
        LogErr(VB_CHANNELOUT, "Invalid Unit ID. Unit %d\n", unit.unitId);
        return 0;
    }

    size_t n = 0;
    out[n++] = 0x00;
    out[n++] = static_cast<uint8_t>(unit.unitId);
    out[n++] = 0x8E;
    int skip = 3 * (firstPixel(unit) - 1);
    if (skip > 0) {
        // Start pixel 101 skips 300 channels: 0x3F 0xFF for the first 255, then 0x3F 0x2D for the
        // other 45. The loop stops at 255 or less, so at least one channel is left for the code
        // below.
        while (skip > 255) {
            out[n++] = 0x3F;
            out[n++] = 0xFF;
            skip -= 255;
        }
        if (skip > 30) {
            out[n++] = 0x3F;
            out[n++] = static_cast<uint8_t>(skip);
        } else {
            // The short form holds the count in the low five bits, so 12 becomes 0x2C. It ends at
            // 30 because 31 would give 0x3F, the byte that opens the long form.
            out[n++] = static_cast<uint8_t>(0x20 | skip);
        }
    }
    // zuvStartAddr counts from 1 and names the first channel of the first pixel written, so
    // skipped pixels take no channels here.
    const uint8_t* data = channels + (unit.zuvStartAddr - 1);
    int left = 3 * unit.numOfPixels;
    // Each run carries at most 255 values, the most its one count byte can hold. 100 pixels are
    // 300 values: 0x1F 0xFF and 255 values, then 0x1F 0x2D and 45 values. Up to 30 values need no
    // 0x1F, so 10 pixels start with just 0x1E.
    while (left > 0) {
        const int chunk = std::min(left, 255);
        if (chunk > 30) {
            out[n++] = 0x1F;
        }
        out[n++] = static_cast<uint8_t>(chunk);
        for (int k = 0; k < chunk; ++k) {
            out[n++] = valueTable[data[k]];
        }
        data += chunk;
        left -= chunk;
    }
    out[n++] = 0x00;
    return n;
}

LOREnhancedOutput::LOREnhancedOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
}

// Returns the reason a unit cannot be used, or an empty string if it can. The range checks come
// before the overlap test, which keeps the pixel sums there small.
std::string LOREnhancedOutput::unitProblem(const LOREnhancedOutputUnit& unit) const {
    if (unit.unitId < 1 || unit.unitId > 240) {
        return "has an invalid unit id";
    }
    if (unit.numOfPixels < 1) {
        return "has no pixels";
    }
    if (unit.lorStartPixel < 0 || 3LL * unit.lorStartPixel > MaxUnitChannels) {
        return "has an invalid start pixel";
    }
    if (unitChannels(unit) > MaxUnitChannels) {
        return "has more than 170 pixels";
    }
    if (unit.zuvStartAddr < 1 || unitChannels(unit) + unit.zuvStartAddr - 1 > static_cast<long long>(m_numChannels)) {
        return "reads channels outside the output";
    }
    // Only units already accepted are compared, so of two that overlap the earlier in the list is
    // kept.
    for (const auto& other : m_units) {
        if (other.unitId != unit.unitId) {
            continue;
        }
        const int a = firstPixel(unit), b = a + unit.numOfPixels;
        const int c = firstPixel(other), d = c + other.numOfPixels;
        // The ends are exclusive: pixels 1 to 10 give 1 and 11, so a second unit starting at pixel
        // 11 does not overlap.
        if (a < d && c < b) {
            return "overlaps another unit with the same id";
        }
    }
    return {};
}

int LOREnhancedOutput::Init(Json::Value config) {
    JsonFieldReader r(config);
    const std::string device = r.getString("device", "UNKNOWN");
    LogDebug(VB_CHANNELOUT, "Using %s for LOR output\n", device.c_str());
    m_speed = r.getInt("speed", 500000, 1, INT_MAX);
    if (!r.ok()) {
        SerialConfigWarning("LOREnhanced: invalid configuration: " + r.error() + ". Output disabled.");
        return 0;
    }
    const Json::Value none;
    // A missing or null list becomes an empty one, which ends at the "no usable units" warning
    // below. none must outlive the reference.
    const Json::Value& units = config.isObject() && config.isMember("units") ? config["units"] : none;
    if (!units.isNull() && !units.isArray()) {
        SerialConfigWarning("LOREnhanced: 'units' is not a list. Output disabled.");
        return 0;
    }
    int index = 0;
    for (const Json::Value& entry : units) {
        ++index;
        JsonFieldReader u(entry);
        LOREnhancedOutputUnit unit;
        unit.unitId = u.getInt("unitId", 1);
        unit.numOfPixels = u.getInt("numOfPixels", 0);
        unit.lorStartPixel = u.getInt("lorStartPixel", 0);
        unit.zuvStartAddr = u.getInt("zuvStartAddr", 0);
        // The first fault found is reported: wrong type, then an unreadable field, then a value
        // that does not fit. It costs only this unit.
        std::string problem = entry.isObject() ? (u.ok() ? unitProblem(unit) : u.error()) : "is not an object";
        if (!problem.empty()) {
            SerialConfigWarning("LOREnhanced: unit " + std::to_string(index) + " (id " + std::to_string(unit.unitId) +
                                ") " + problem + ". Unit skipped.");
            continue;
        }
        m_units.push_back(unit);
    }
    // UNKNOWN is the default given to the reader above, so it stands for a device that was not
    // configured.
    if (device == "UNKNOWN") {
        LogErr(VB_CHANNELOUT, "Missing Device Name\n");
        WarningHolder::AddWarning("LOREnhanced: Missing Device Name");
        return 0;
    }
    if (!SerialDeviceNameUsable("LOREnhanced", device)) {
        return 0;
    }
    if (m_units.empty()) {
        SerialConfigWarning("LOREnhanced: no usable units. Output disabled.");
        return 0;
    }

    if (!m_port.open("LOREnhanced", SerialDevicePath(device), m_speed, "8N1",
                     "LOREnhanced: Error opening device: " + device)) {
        return 0;
    }
    m_valueTable = LOREnhancedValueTable();
    // Reserves room for each unit plus a heartbeat, so that building a frame need not reallocate.
    m_frame.reserve(m_units.size() * LOREnhancedPacketSize + sizeof(LORHeartbeat::Bytes));
    return ChannelOutput::Init(config);
}

int LOREnhancedOutput::Close() {
    m_port.close();
    return ChannelOutput::Close();
}

int LOREnhancedOutput::SendData(unsigned char* channelData) {
    // Grown to full size first because the encoder writes through a raw pointer, then cut to the
    // bytes used.
    m_frame.resize(m_units.size() * LOREnhancedPacketSize);
    size_t used = 0;
    for (const auto& unit : m_units) {
        // A refused unit adds 0, so the next one is written in its place and leaves no gap.
        used += EncodeLOREnhancedUnit(unit, channelData, m_numChannels, m_valueTable, m_frame.data() + used);
    }
    m_frame.resize(used);
    const int64_t heartbeat = m_port.fd() > 0 ? LORHeartbeat::AppendWhenDue(m_frame, m_lastHeartbeat) : 0;
    // The heartbeat time moves on only if the block was not dropped, so a lost heartbeat does not
    // count as sent. heartbeat is tested last, so the frame goes out whether or not it carries
    // one.
    if (!m_frame.empty() && m_port.send(m_frame.data(), m_frame.size()) != SerialFrameWriter::Result::Dropped &&
        heartbeat) {
        m_lastHeartbeat = heartbeat;
    }
    return m_numChannels;
}

void LOREnhancedOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    AddOwnRange(addRange);
}

void LOREnhancedOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "LOREnhancedOutput::DumpConfig()\n");
    ChannelOutput::DumpConfig();
    LogDebug(VB_CHANNELOUT, "    Device Filename   : %s\n", m_port.path().c_str());
    LogDebug(VB_CHANNELOUT, "    fd                : %d\n", m_port.fd());
    LogDebug(VB_CHANNELOUT, "    Port Speed        : %d\n", m_speed);
    LogDebug(VB_CHANNELOUT, "    Last Heartbeat    : %lld\n", (long long)m_lastHeartbeat);
    for (const auto& unit : m_units) {
        LogDebug(VB_CHANNELOUT, "    Unit Id     : %d\n", unit.unitId);
        LogDebug(VB_CHANNELOUT, "      Pixels    : %d\n", unit.numOfPixels);
        LogDebug(VB_CHANNELOUT, "      Lor Start : %d\n", unit.lorStartPixel);
        LogDebug(VB_CHANNELOUT, "      ZUV Start : %d\n", unit.zuvStartAddr);
    }
}
