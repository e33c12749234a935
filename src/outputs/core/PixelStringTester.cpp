/*
 * Builds the frames a pixel port sends while it shows a test image. The pattern testers share one
 * walk over a port's strings, which deals with markers and null nodes and leaves each pixel's
 * colour to a callback; their picture follows from the cycle count or cycle fraction alone. The
 * current-based count is a state machine instead: once a frame prepareTestData reads the port
 * currents and moves the state, then createTestData draws each port's light for that state.
 * Warm-up drawing also registers the ports, so preparation has to come first in a frame and
 * drawing must follow before the next one. Counts are published one port group at a time.
 */
#include "PixelStringTester.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "MonotonicTime.h"
#include "OutputMonitor.h"
#include "OutputMonitorCommands.h"
#include "PixelString.h"

namespace {

// Constant-initialised: the pump installs its setter as its unit starts.
std::atomic<CurrentBasedPixelCountPixelStringTester::RateSetter> outputRateSetter{ nullptr };

// The % operator keeps the sign of its left side, so a negative count needs the shift: -1 % 3 is
// -1, plus 3 is 2. The result is a valid index 0 to 2 for any int.
int mod3(int n) noexcept {
    return ((n % 3) + 3) % 3;
}

constexpr uint8_t kRed[3] = { 255, 0, 0 };
constexpr uint8_t kGreen[3] = { 0, 255, 0 };
constexpr uint8_t kBlue[3] = { 0, 0, 255 };

// A colour into the first (at most three) colour bytes of a node, in wire
// order; the white byte of a four-channel node keeps what it held.
void writeColour(uint8_t* node, const VirtualString& vs, const uint8_t* rgb) noexcept {
    const int cpn = vs.channelsPerNode();
    // White in front moves the colours to bytes 1 to 3; otherwise they start at byte 0.
    const int first = (cpn == 4 && vs.whitePosition == 0) ? 1 : 0;
    // A node with fewer than three channels takes just the leading entries of rgb, a one-channel
    // node the first.
    for (int j = 0; j < std::min(cpn, 3); ++j) {
        node[first + j] = vs.brightnessTable[rgb[j]];
    }
}

void writeWhite(uint8_t* node, const VirtualString& vs) noexcept {
    std::fill_n(node, vs.channelsPerNode(), vs.brightnessTable[255]);
}

// Walks a port's strings in wire order: receiver markers are copied as a
// normal frame sends them, null nodes are zeroed, and drawPixel(vs, string
// index, node) is called for every pixel.
template <typename DrawPixel>
void drawPort(PixelString* port, const uint8_t* channelData, DrawPixel&& drawPixel) {
    for (size_t s = 0; s < port->virtualStrings.size(); ++s) {
        VirtualString& vs = port->virtualStrings[s];
        // Such a string owns no output bytes, and the subtraction below needs a pointer into the
        // map.
        if (!vs.mapStart || vs.mapLength <= 0) {
            continue;
        }
        // sourceIndexMap and outputBytes run in parallel, one entry per output byte, so a string
        // mapped from entry 300 is drawn from byte 300.
        unsigned int index = static_cast<unsigned int>(vs.mapStart - port->sourceIndexMap.data());
        uint8_t* out = port->outputBytes.data() + index;
        // The call advances index and out, but both are local to this string; the next one works
        // out its own place from its map.
        if (vs.isSmartReceiver()) {
            PixelStringTester::fillInSmartReceiver(port, vs, channelData, index, out);
            continue;
        }
        const int cpn = vs.channelsPerNode();
        // Nulls are counted in nodes: 2 nulls at 3 channels clear 6 bytes.
        std::fill_n(out, vs.startNulls * cpn, 0);
        out += vs.startNulls * cpn;
        // The loop itself moves on by a whole node, so a callback may write any part of it or
        // leave it alone.
        for (int p = 0; p < vs.pixelCount; ++p, out += cpn) {
            drawPixel(vs, s, out);
        }
        std::fill_n(out, vs.endNulls * cpn, 0);
    }
}

} // namespace

OutputPortNumberPixelStringTester OutputPortNumberPixelStringTester::INSTANCE;
PixelCountPixelStringTester PixelCountPixelStringTester::INSTANCE_BYPORT(false);
PixelCountPixelStringTester PixelCountPixelStringTester::INSTANCE_BYSTRING(true);
PixelFadeStringTester PixelFadeStringTester::INSTANCE_RED(0);
PixelFadeStringTester PixelFadeStringTester::INSTANCE_GREEN(1);
PixelFadeStringTester PixelFadeStringTester::INSTANCE_BLUE(2);
PixelFadeStringTester PixelFadeStringTester::INSTANCE_WHITE(3);
// Only the monitor's address is taken here, so the order of static
// initialisation does not matter.
CurrentBasedPixelCountPixelStringTester CurrentBasedPixelCountPixelStringTester::INSTANCE(OutputMonitor::INSTANCE,
                                                                                          MonotonicMS);

namespace {

// "Check Pixel Count" waits for this count; the port commands sit below the
// testers.
bool currentBasedCountFinished() {
    return CurrentBasedPixelCountPixelStringTester::INSTANCE.getCurrentStatus() == 2;
}
// The comma expression gives the call a value, so it can run as an initialiser while this unit's
// statics are set up.
[[maybe_unused]] const bool countReportsToPortCommands =
    (ZUVCheckConfiguredPixelsCommand::SetCountFinished(&currentBasedCountFinished), true);

} // namespace

// The testers returned are shared statics, used for every port; a caller must not delete them.
PixelStringTester* PixelStringTester::getPixelStringTester(int testType) {
    switch (testType) {
    case 1:
        return &OutputPortNumberPixelStringTester::INSTANCE;
    case 2:
        return &PixelCountPixelStringTester::INSTANCE_BYPORT;
    case 3:
        return &PixelCountPixelStringTester::INSTANCE_BYSTRING;
    case 4:
        return &PixelFadeStringTester::INSTANCE_RED;
    case 5:
        return &PixelFadeStringTester::INSTANCE_GREEN;
    case 6:
        return &PixelFadeStringTester::INSTANCE_BLUE;
    case 7:
        return &PixelFadeStringTester::INSTANCE_WHITE;
    case 999:
        return &CurrentBasedPixelCountPixelStringTester::INSTANCE;
    default:
        return nullptr;
    }
}

void PixelStringTester::fillInSmartReceiver(PixelString* port, VirtualString& vs, const uint8_t* channelData,
                                            unsigned int& outputIndex, uint8_t*& out) {
    // Clipped to the port's byte count: from index 590, 6 nodes of 3 channels would end at 608,
    // but with 600 output bytes the copy stops after 10.
    const unsigned int end = std::min<unsigned int>(outputIndex + vs.pixelCount * vs.channelsPerNode(),
                                                    static_cast<unsigned int>(port->outputByteCount));
    for (; outputIndex < end; ++outputIndex) {
        *out++ = port->brightnessTables[outputIndex][channelData[port->sourceIndexMap[outputIndex]]];
    }
}

uint8_t* OutputPortNumberPixelStringTester::createTestData(PixelString* port, int cycleCount, float,
                                                           uint8_t* channelData, unsigned int& length) {
    static constexpr const uint8_t* kColours[3] = { kRed, kGreen, kBlue };
    // Cycles 0, 1 and 2 give red, green and blue, and cycle 3 is red again.
    const uint8_t* colour = kColours[mod3(cycleCount)];
    int pixel = 0;
    drawPort(port, channelData, [&](const VirtualString& vs, size_t, uint8_t* node) {
        // The counter runs on across all strings of the port, without markers and nulls. It is
        // compared before it is raised, so port 4 whitens pixels 0 to 4.
        if (pixel++ <= port->portNumber) {
            writeWhite(node, vs);
        } else {
            writeColour(node, vs, colour);
        }
    });
    length = port->outputByteCount;
    return port->outputBytes.data();
}

// number is the place within a run of fifty, from 1. In cycle 0 pixels 1-10 are green, 11-20 red,
// 21-30 blue, 31-40 green, 41-49 red and 50 white; pixel 51 starts the next run in blue.
uint8_t* PixelCountPixelStringTester::createTestData(PixelString* port, int cycleCount, float, uint8_t* channelData,
                                                     unsigned int& length) {
    static constexpr const uint8_t* kColours[3] = { kGreen, kRed, kBlue };
    int colour = mod3(cycleCount);
    int number = 1;
    size_t currentString = 0;
    drawPort(port, channelData, [&](const VirtualString& vs, size_t s, uint8_t* node) {
        // By string, the count and the colour start afresh with each new string; by port, both
        // carry over the string boundary.
        if (byString && s != currentString) {
            currentString = s;
            colour = mod3(cycleCount);
            number = 1;
        }
        if (number == 50) {
            writeWhite(node, vs);
            colour = (colour + 1) % 3;
            number = 1;
            // Leaves before the increment below, so the next pixel is number 1 of its run.
            return;
        }
        writeColour(node, vs, kColours[colour]);
        if (number % 10 == 0) {
            colour = (colour + 1) % 3;
        }
        ++number;
    });
    length = port->outputByteCount;
    return port->outputBytes.data();
}

uint8_t* PixelFadeStringTester::createTestData(PixelString* port, int, float percentOfCycle, uint8_t* channelData,
                                               unsigned int& length) {
    // The fraction only ever runs from 0 to 1; anything else is held there
    // so the level stays a byte.
    const double fraction = std::isnan(percentOfCycle) ? 0.0 : std::clamp<double>(percentOfCycle, 0.0, 1.0);
    // A triangle from 1 up to 255 and back: fraction 0 gives 1, 0.25 gives 128, 0.5 gives 255,
    // 0.75 gives 128 and 1 gives 1.
    const double rising = fraction < 0.5 ? 1.0 + fraction * 508.0 : 255.0 - (fraction - 0.5) * 508.0;
    const uint8_t level = static_cast<uint8_t>(static_cast<int>(rising) & 0xFF);

    // The callback writes only one byte of most coloured nodes, so the others would keep the last
    // frame's values without this. Marker bytes are filled in again by the walk that follows.
    std::fill_n(port->outputBytes.data(), port->outputByteCount, 0);
    drawPort(port, channelData, [&](const VirtualString& vs, size_t, uint8_t* node) {
        const int cpn = vs.channelsPerNode();
        const uint8_t value = vs.brightnessTable[level];
        // White uses the white channel alone where a node has one, and all channels together where
        // it has not.
        if (colour == 3) {
            if (cpn == 4) {
                node[vs.whitePosition] = value;
            } else {
                std::fill_n(node, cpn, value);
            }
            return;
        }
        int position = colour == 0 ? vs.colorOrder.redOffset()
                                   : (colour == 1 ? vs.colorOrder.greenOffset() : vs.colorOrder.blueOffset());
        // The offsets count within the three colours, so a white byte in front shifts them: green
        // at offset 1 becomes byte 2.
        if (cpn == 4 && vs.whitePosition == 0) {
            ++position;
        }
        // A node too short to hold this colour stays dark.
        if (position < cpn) {
            node[position] = value;
        }
    });
    length = port->outputByteCount;
    return port->outputBytes.data();
}

// ---- current-based pixel count ----

namespace {

// Ports the current-based count keeps records for.
constexpr int kMaxTestedPorts = 1024;

// The block of ten nodes whose current is being looked for, and the nodes
// lit to refine the count, by the state's step.
constexpr int kBlockSize = 10;
// Bytes sent per port, not nodes: 666 whole nodes of three channels, or 500 of four.
constexpr int kTestLength = 2000;
// The search gives up at the first block that starts above this node, which is 510.
constexpr int kCountLimit = 500;
// Least rise over the base line that counts as light: this one for a lit block, the next for a
// single lit node.
constexpr float kBlockThreshold = 15.0f;
constexpr float kPixelThreshold = 12.0f;

} // namespace

// A port without a reading counts as drawing nothing.
float CurrentBasedPixelCountPixelStringTester::currentOf(int port) const noexcept {
    return (port >= 0 && port < static_cast<int>(currents.size())) ? currents[port] : 0.0f;
}

void CurrentBasedPixelCountPixelStringTester::readCurrents() {
    currents = monitor.GetPortCurrentValues();
}

// Elapsed time rules the first 750 ms of a group and the state rules after that. The ports are
// drawn after this call, so a current read here answers to light sent in earlier frames.
void CurrentBasedPixelCountPixelStringTester::prepareTestData(int cycleCount, float) {
    const int64_t now = clock();
    lastTime = now;
    // Each call with cycle count 0 restarts the run, so the timing starts from the last of them.
    // Emptying the per-port lists makes every port unknown until warm-up drawing registers it
    // again.
    if (cycleCount == 0) {
        group = 0;
        monitor.lockToGroup(0);
        baseLine.clear();
        inGroup.clear();
        detected.clear();
        configured.clear();
        startTime = now;
        state = kWarmingUp;
        // Loaded once, so the pointer tested is the one called; while none is installed the rate
        // stays as it is.
        if (const RateSetter setRate = outputRateSetter.load()) {
            setRate(20);
        }
    }

    const int64_t elapsed = now - startTime;
    if (elapsed < 250) {
        state = kWarmingUp;
        return;
    }
    const int portCount = static_cast<int>(detected.size());
    // From 250 to 750 ms the ports are dark and their idle current is measured.
    if (elapsed < 750) {
        readCurrents();
        // Only on a group's first base-line frame: picks its ports and marks them -1, not counted
        // yet. Results of earlier groups stay in detected.
        if (state != kBaseLine) {
            for (int p = 0; p < portCount; ++p) {
                inGroup[p] = monitor.isPortInGroup(group, p);
                if (inGroup[p]) {
                    detected[p] = -1;
                }
            }
            state = kBaseLine;
        }
        if (baseLine.empty()) {
            baseLine = currents;
            for (int p = 0; p < std::max(portCount, static_cast<int>(currents.size())); ++p) {
                monitor.SetPixelCount(p, -1, -1);
            }
        } else {
            // Ports of a later group read 0 while an earlier group was
            // locked; their base line is taken afresh.
            baseLine.resize(std::max(baseLine.size(), currents.size()), 0.0f);
            for (size_t p = 0; p < currents.size(); ++p) {
                // Keeps the lowest reading, but replaces a value under 5: from 0, the readings 40,
                // 36 and 38 leave 36.
                baseLine[p] = baseLine[p] < 5.0f ? currents[p] : std::min(baseLine[p], currents[p]);
            }
        }
        return;
    }

    auto baseOf = [this](int p) { return p < static_cast<int>(baseLine.size()) ? baseLine[p] : 0.0f; };
    switch (state) {
    case kBaseLine:
        readCurrents();
        state = kSteppingBlocks;
        step = 0;
        break;
    case kSteppingBlocks: {
        readCurrents();
        // Rounds the step down to its block, so steps 30 to 39 all light nodes 30 to 39. Currents
        // are judged only at step 39, after ten frames of the same light.
        const int block = (step / kBlockSize) * kBlockSize;
        if (step % kBlockSize == kBlockSize - 1) {
            for (int p = 0; p < portCount; ++p) {
                if (!inGroup[p] || detected[p] != -1) {
                    continue;
                }
                const float current = currentOf(p);
                // A reading under the base line becomes the new base line; the rise is then 0 and
                // the port counts as ended here.
                if (current < baseOf(p)) {
                    baseLine.resize(std::max<size_t>(baseLine.size(), p + 1), 0.0f);
                    baseLine[p] = current;
                }
                // The first block without enough rise gives an upper bound. With 37 pixels block
                // 30 still draws current and block 40 does not, so 40 is stored and refined later.
                if (current - baseOf(p) < kBlockThreshold) {
                    detected[p] = block;
                }
            }
            // A port that still draws current at block 510 has shown no end; it gets 0 so that the
            // group can move on.
            if (block > kCountLimit) {
                for (int p = 0; p < portCount; ++p) {
                    if (inGroup[p] && detected[p] == -1) {
                        detected[p] = 0;
                    }
                }
            }
        }
        // Ports outside the group do not hold it up, and a group without ports passes at once.
        bool allCounted = true;
        for (int p = 0; p < portCount; ++p) {
            allCounted = allCounted && (!inGroup[p] || detected[p] != -1);
        }
        if (allCounted) {
            state = kRefining;
            step = 0;
        } else {
            ++step;
        }
        break;
    }
    // Each pass lights the last node believed present for ten frames and lowers the count by one
    // if the current does not rise. A stored 40 with 37 pixels goes to 39, 38 and 37, where node
    // 36 lights and the count stays.
    case kRefining:
        ++step;
        readCurrents();
        if (step == kBlockSize) {
            bool changed = false;
            for (int p = 0; p < portCount; ++p) {
                if (inGroup[p] && detected[p] > 0 && currentOf(p) - baseOf(p) < kPixelThreshold) {
                    --detected[p];
                    changed = true;
                }
            }
            // One pass in which no port changed ends the refinement for the whole group.
            if (!changed) {
                state = kPublishing;
            }
            step = 0;
        }
        break;
    case kPublishing:
        for (int p = 0; p < portCount; ++p) {
            if (inGroup[p]) {
                monitor.SetPixelCount(p, detected[p], configured[p]);
            }
        }
        if (group < monitor.GetGroupCount() - 1) {
            ++group;
            monitor.lockToGroup(group);
            // Backdating by 250 ms skips the warm-up, as the ports are already registered. The
            // state is still kPublishing, so the next frame enters the base line anew and picks
            // the new group's ports.
            startTime = now - 250;
        } else {
            monitor.lockToGroup(-1);
            state = kFinished;
        }
        break;
    case kFinished:
        break;
    default:
        readCurrents();
        break;
    }
}

// Lights raw nodes from the start of the buffer and sends a fixed length, whatever the port's
// strings say; this way pixels beyond the configured count are found too.
uint8_t* CurrentBasedPixelCountPixelStringTester::createTestData(PixelString* port, int, float, uint8_t*,
                                                                 unsigned int& length) {
    if (port->outputBytes.size() < static_cast<size_t>(kTestLength)) {
        port->outputBytes.resize(kTestLength, 0); // a port that was never set up
    }
    uint8_t* out = port->outputBytes.data();
    length = kTestLength;
    const int p = port->portNumber;
    const bool tracked = p >= 0 && p < kMaxTestedPorts;
    const int nodeSize = port->virtualStrings.empty() ? 3 : port->virtualStrings.front().channelsPerNode();
    // Both ends are clipped to the buffer: with four-channel nodes, block 500 starts at byte 2000
    // and lights nothing.
    auto light = [&](int firstNode, int nodes) {
        const int from = std::min(firstNode * nodeSize, kTestLength);
        const int to = std::min((firstNode + nodes) * nodeSize, kTestLength);
        std::fill(out + from, out + to, 255);
    };
    const int found = (tracked && portKnown(p)) ? detected[p] : -1;

    switch (state) {
    case kWarmingUp:
        std::fill_n(out, kTestLength, 10);
        if (tracked) {
            // The three lists grow together, so portKnown, which looks at detected alone, vouches
            // for all of them.
            if (!portKnown(p)) {
                inGroup.resize(p + 1, false);
                detected.resize(p + 1, -1);
                configured.resize(p + 1, -1);
            }
            // Growing the lists for a higher port also creates entries for lower ones, so the sum
            // hangs on -1 and not on the port being new.
            if (configured[p] == -1) {
                // What the user configured: markers and padding nodes the
                // port adds for its receivers are not pixels.
                int sum = 0;
                for (const VirtualString& vs : port->virtualStrings) {
                    if (!vs.isSmartReceiver() && vs.startChannel < PIXEL_STRING_ZERO_INDEX) {
                        sum += vs.pixelCount;
                    }
                }
                configured[p] = sum;
            }
        }
        break;
    case kBaseLine:
        std::fill_n(out, kTestLength, 0);
        break;
    case kSteppingBlocks:
        std::fill_n(out, kTestLength, 0);
        // Ports of the group go on lighting blocks after their own count is found, until the whole
        // group is done. Ports counted in earlier groups show their last pixel.
        if (tracked && portKnown(p) && inGroup[p]) {
            light((step / kBlockSize) * kBlockSize, kBlockSize);
        } else if (found > 0) {
            light(found - 1, 1);
        }
        break;
    case kRefining:
    case kPublishing:
    case kFinished:
        std::fill_n(out, kTestLength, 0);
        // While refining, this pixel is the one being probed; afterwards it marks the end of the
        // count. A count of 0 leaves the port dark.
        if (found > 0) {
            light(found - 1, 1);
        }
        break;
    default:
        printf("Unknown state %d\n", state);
        std::fill_n(out, kTestLength, 0);
        break;
    }
    return out;
}

// Takes effect when a count next starts; a null setter leaves the rate alone.
void CurrentBasedPixelCountPixelStringTester::SetOutputRateSetter(RateSetter setter) noexcept {
    outputRateSetter = setter;
}

int CurrentBasedPixelCountPixelStringTester::getCurrentStatus() const noexcept {
    if (state == kIdle) {
        return 0;
    }
    return state == kFinished ? 2 : 1;
}
