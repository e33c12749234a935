#pragma once

// The frame step both PRU string outputs share: every port's bytes (or the
// channel tester's pattern) laid side by side, one byte of each slot after
// the other, as the PRU programs shift them out.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "PixelString.h"
#include "PixelStringTester.h"

// The pattern the channel tester runs, prepared for this frame, or null.
inline PixelStringTester* FramePortTester(int testType, int testCycle, float testPercent) {
    if (testType == 0 || testCycle < 0) {
        return nullptr;
    }
    PixelStringTester* tester = PixelStringTester::getPixelStringTester(testType);
    if (tester) {
        tester->prepareTestData(testCycle, testPercent);
    }
    return tester;
}

// Byte j of the port in slot s goes to out[j * slotCount + s]; a slot of -1
// is empty. A port gets at most `room` bytes: a test may ask for more than a
// slot holds, and the rest would land in the next buffer. Returns the
// longest port written.
inline uint32_t InterleavePorts(const std::vector<PixelString*>& ports, const int* slots, uint32_t slotCount,
                                uint32_t room, uint8_t* out, PixelStringTester* tester, int testCycle,
                                float testPercent, unsigned char* channelData) {
    uint32_t longest = 0;
    for (uint32_t s = 0; s < slotCount; ++s) {
        const int index = slots[s];
        if (index < 0) {
            continue;
        }
        PixelString* port = ports[index];
        unsigned int len = (unsigned int)std::max(0, port->outputByteCount);
        const uint8_t* data = tester ? tester->createTestData(port, testCycle, testPercent, channelData, len)
                                     : port->prepareOutput(channelData);
        if (!data) {
            continue;
        }
        len = std::min(len, room);
        uint8_t* p = out + s;
        for (uint32_t j = 0; j < len; ++j, p += slotCount) {
            *p = data[j];
        }
        longest = std::max(longest, (uint32_t)len);
    }
    return longest;
}
