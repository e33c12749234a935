/*
 * Drives pixel strings over eight data lines per PRU, each line serving eight chain positions.
 * Init gives ports with pixels a slot, builds a program per core in use and lets StartPRU run
 * them. PrepData interleaves the ports' bytes by slot, turns them into bit planes and writes them
 * to a DDR buffer; SendData passes that buffer's address and then its length to the core. Each
 * core has its own FrameData with two DDR buffers that swap roles after a send. Start masks and an
 * offset table in data RAM tell the program where slots switch on or off.
 */
#include "BBShiftStringOutput.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "CapeUtils.h"
#include "JsonFieldReader.h"
#include "PRUProgramBuild.h"
#include "PRUStringControl.h"
#include "PinCapabilities.h"
#include "PixelString.h"
#include "PixelStringTester.h"
#include "PortInterleave.h"
#include "VortanV5Support.h"
#include "Warnings.h"
#include "log.h"

namespace {

// Ored into the length word above a length below 0x10000: 300 with an image is 0x1012C, 320 in a
// longer frame without one is 0x20140.
constexpr uint32_t IMAGE_FLAG = 0x10000;
constexpr uint32_t LONGER_FLAG = 0x20000;

// The core's data RAM: start masks at 24, offset records of 12 bytes from 32.
constexpr uint32_t MASKS_OFFSET = 24;
constexpr uint32_t RECORDS_OFFSET = 32;
constexpr uint32_t RECORD_BYTES = 12;
constexpr uint32_t DATA_RAM_BYTES = 8192;

// Each port's area for its receiver chain's packet; the first 57 bytes go out.
constexpr int PACKET_AREA = 60;
// Holds 60 blocks of 64 slot bytes; the 57 packet bytes sent fill 57 x 64 = 3648 of them.
constexpr int IMAGE_BUFFER = 3840;
constexpr int V5_RECEIVER_KIND = 3;

constexpr const char* SCRIPT = "BBShiftString/compileBBShiftString.sh";
const char* const PROGRAMS[2] = { "BBShiftString_pru0.out", "BBShiftString_pru1.out" };
const char* const PRU_PINS[2][10] = {
    { "P9-31", "P9-29", "P9-30", "P9-28", "P9-92", "P9-27", "P9-91", "P9-25", "P8-12", "P8-11" },
    { "P8-39", "P8-40", "P8-41", "P8-42", "P8-43", "P8-44", "P8-45", "P8-46", "P8-28", "P8-30" },
};

// Swaps nibbles, then bit pairs, then neighbouring bits: 0x16 becomes 0x61, then 0x94 and finally
// 0x68.
uint8_t reverseBits(uint8_t b) {
    b = (uint8_t)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = (uint8_t)((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = (uint8_t)((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

// The outputs that exist, for the plug-in's list of the outputs it made.
std::mutex liveLock;
std::set<const BBShiftStringOutput*>& liveOutputs() {
    static std::set<const BBShiftStringOutput*> live;
    return live;
}

} // namespace

BBShiftStringOutput::FrameData::FrameData() {
    std::fill(std::begin(strings), std::end(strings), -1);
}

BBShiftStringOutput::BBShiftStringOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
    LogDebug(VB_CHANNELOUT, "BBShiftStringOutput::BBShiftStringOutput(%u, %u)\n", startChannel, channelCount);
    std::lock_guard<std::mutex> l(liveLock);
    liveOutputs().insert(this);
}

BBShiftStringOutput::~BBShiftStringOutput() {
    LogDebug(VB_CHANNELOUT, "BBShiftStringOutput::~BBShiftStringOutput()\n");
    {
        std::lock_guard<std::mutex> l(liveLock);
        liveOutputs().erase(this);
    }
    for (PixelString* p : ports) {
        delete p;
    }
}

// Compares the address alone and never follows it, so a pointer to an output already destroyed may
// be asked about.
bool BBShiftStringOutput::isLive(const BBShiftStringOutput* output) {
    std::lock_guard<std::mutex> l(liveLock);
    return liveOutputs().count(output) != 0;
}

void BBShiftStringOutput::warn(const std::string& text) const {
    LogErr(VB_CHANNELOUT, "%s\n", text.c_str());
    WarningHolder::AddWarning("BBShiftString: " + subType + ": " + text);
}

int BBShiftStringOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "BBShiftStringOutput::Init(JSON)\n");
    JsonFieldReader reader(config);
    subType = reader.getString("subType");
    m_numChannels = (unsigned int)std::max(0, reader.getInt("channelCount"));
    if (!reader.ok()) {
        warn(reader.error());
        return 0;
    }
    Json::Value pinout;
    if (!CapeUtils::INSTANCE.getStringConfig(subType, pinout)) {
        LogErr(VB_CHANNELOUT, "Could not read pin configuration for %s\n", subType.c_str());
        return 0;
    }
    // A missing "outputs" reads as null with size 0 and leads to the no-pixels return below, which
    // counts as success but starts no PRU.
    const Json::Value& outputs = config["outputs"];
    if (!outputs.isNull() && !outputs.isArray()) {
        warn("'outputs' is not a list");
        return 0;
    }
    int longest = 0;
    bool anyV5 = false;
    for (Json::ArrayIndex i = 0; i < outputs.size(); ++i) {
        auto port = std::make_unique<PixelString>(true);
        if (!port->Init(outputs[i], PRUStrings::PinoutEntry(pinout, (int)i))) {
            return 0;
        }
        longest = std::max(longest, port->outputByteCount);
        anyV5 |= port->receiverKind == V5_RECEIVER_KIND;
        ports.push_back(port.release());
    }
    if (!ChannelOutput::Init(config)) {
        return 0;
    }
    if (longest == 0) {
        LogErr(VB_CHANNELOUT, "No pixels configured in any string\n");
        return 1;
    }

    const std::vector<std::string> commonDefines;
    const std::vector<std::string> pruDefines[2] = { { "-DRUNNING_ON_PRU0" }, { "-DRUNNING_ON_PRU1" } };
    config["base"] = pinout;

    for (int j = 0; j < (int)ports.size(); ++j) {
        if (ports[j]->outputByteCount <= 0) {
            continue;
        }
        const Json::Value* entry = PRUStrings::PinoutEntry(pinout, j);
        JsonFieldReader pins(entry ? *entry : Json::Value::nullSingleton());
        const int pru = pins.getInt("pru");
        const int pin = pins.getInt("pin", -1);
        const int index = pins.getInt("index", -1);
        const std::string port = "port " + std::to_string(j + 1);
        if (!entry || !pins.ok() || pin < 0 || pin > 7 || index < 0 || index > 7) {
            warn(port + " needs a pin and an index from 0 to 7 in the pinout, skipped");
            continue;
        }
        // Any pru other than 0 selects PRU 1. The slot is the data line times 8 plus the position
        // in its chain: pin 2 with index 3 is slot 19. The first port to take a slot keeps it.
        FrameData& frame = frames[pru == 0 ? 0 : 1];
        int& slot = frame.strings[pin * 8 + index];
        if (slot >= 0) {
            warn(port + " is on the slot of port " + std::to_string(slot + 1) + ", skipped");
            continue;
        }
        slot = j;
        frame.maxStringLen = std::max(frame.maxStringLen, ports[j]->outputByteCount);
    }
    // With V5 receivers PRU 1's frame is kept longer than PRU 0's: 300 on both makes it 301. This
    // also gives PRU 1 a length, and so a program, when no port is on it.
    if (anyV5 && frames[1].maxStringLen <= frames[0].maxStringLen) {
        frames[1].maxStringLen = frames[0].maxStringLen + 1;
    }
    if (frames[0].maxStringLen == 0 && frames[1].maxStringLen == 0) {
        warn("no port with pixels has a slot");
        return 0;
    }
    for (FrameData& frame : frames) {
        // The 4 is for the end word. After the 32 bytes in front, 679 records still fit (32 + 8148
        // + 4 = 8184), 680 do not (8196).
        if ((uint32_t)offsetRecordCount(frame) * RECORD_BYTES + RECORDS_OFFSET + 4 > DATA_RAM_BYTES) {
            warn("the ports switch at too many channel offsets for the PRU's offset table");
            return 0;
        }
    }

    PRUProgramBuild& build = pruProgramBuild();
    for (int core = 0; core < 2; ++core) {
        if (frames[core].maxStringLen <= 0) {
            continue;
        }
        std::vector<std::string> arguments = { std::to_string(core) };
        arguments.insert(arguments.end(), commonDefines.begin(), commonDefines.end());
        arguments.insert(arguments.end(), pruDefines[core].begin(), pruDefines[core].end());
        if (!CompilePRUProgram("BBShiftStringOutput", build.script(SCRIPT), arguments, build.tmpFile(PROGRAMS[core]))) {
            WarningHolder::AddWarning("BBShiftString: Could not start PRU");
            return 0;
        }
    }

    for (FrameData& frame : frames) {
        frame.frameSize = (uint32_t)std::max(frame.maxStringLen, PRUStrings::MIN_SLOT_CHANNELS) * SLOTS;
        frame.interleave.assign(frame.frameSize, 0);
        frame.bitPlanes.assign(frame.frameSize, 0);
    }
    if (anyV5) {
        buildConfigImages(pinout);
    }
    if (!StartPRU()) {
        WarningHolder::AddWarning("BBShiftString: Could not start PRU");
        return 0;
    }
    PixelString::AutoCreateOverlayModels(ports);
    return 1;
}

// Builds the receivers' configuration packets and turns them into one bit-plane image per core. A
// chain is up to four consecutive ports whose first one has V5 receivers; its packet lies in the
// area of that first port, and the areas of the others stay zero.
void BBShiftStringOutput::buildConfigImages(const Json::Value& pinout) {
    receivers = std::make_unique<VortanV5Support>();
    receivers->addListeners(pinout["vortanV5Listeners"]);
    const int count = (int)ports.size();
    std::vector<uint8_t> areas((size_t)count * PACKET_AREA, 0);
    for (int j = 0; j < count;) {
        PixelString* head = ports[j];
        // Chains begin at the first eligible port rather than at multiples of four: with ports 0
        // and 1 ineligible and 2 eligible, the chain covers 2 to 5.
        if (!head->receiversAllowed || head->receiverKind != V5_RECEIVER_KIND) {
            ++j;
            continue;
        }
        PixelString* members[4] = { head, nullptr, nullptr, nullptr };
        for (int m = 1; m < 4 && j + m < count; ++m) {
            PixelString* p = ports[j + m];
            if (p->receiverKind == V5_RECEIVER_KIND) {
                members[m] = p;
            } else if (p->outputByteCount > 0) {
                warn("port " + std::to_string(j + m + 1) + " is in the receiver chain of port " +
                     std::to_string(j + 1) + " but has no smart receivers, left out of the chain");
            }
        }
        // The chain's own pinout entry names its listener.
        int listener = -1;
        if (const Json::Value* entry = PRUStrings::PinoutEntry(pinout, j)) {
            JsonFieldReader r(*entry);
            listener = r.getInt("vortanV5Listener", -1);
            if (!r.ok() || listener < 0 || listener >= (int)receivers->listeners().size()) {
                listener = -1;
            }
        }
        VortanV5Support::ReceiverChain* chain =
            receivers->addReceiverChain(members[0], members[1], members[2], members[3], listener);
        if (!chain->generateConfigPacket(areas.data() + (size_t)j * PACKET_AREA)) {
            warn("the receivers of port " + std::to_string(j + 1) + " could not be given their configuration");
        }
        j += 4;
    }
    std::vector<uint8_t> work(57 * SLOTS, 0);
    for (FrameData& frame : frames) {
        std::fill(work.begin(), work.end(), 0);
        for (int s = 0; s < SLOTS; ++s) {
            const int p = frame.strings[s];
            if (p < 0) {
                continue;
            }
            for (int b = 0; b < 57; ++b) {
                // Block b holds byte b of all slots, the layout bitFlipData reads. That function
                // puts bit 7 in the first plane, so reversing the byte makes bit 0 the first
                // instead.
                work[64 * b + s] = reverseBits(areas[(size_t)p * PACKET_AREA + b]);
            }
        }
        // Only image 0 is filled here; SendData moves through all IMAGE_COUNT images and flags the
        // frames whose image is not empty.
        frame.configImages[0].assign(IMAGE_BUFFER, 0);
        bitFlipData(work.data(), frame.configImages[0].data(), 57);
    }
}

// Counts distinct offsets, because ports that switch at the same offset share a record; one equal
// to maxStringLen becomes the end word, not a record. This must match what createOutputLengths
// writes, since Init relies on the count for its size check.
int BBShiftStringOutput::offsetRecordCount(const FrameData& frameData) const {
    std::set<int> offsets;
    for (int s = 0; s < SLOTS; ++s) {
        if (frameData.strings[s] >= 0) {
            for (const GPIOCommand& c : ports[frameData.strings[s]]->switchPoints) {
                if (c.offset != frameData.maxStringLen) {
                    offsets.insert(c.offset);
                }
            }
        }
    }
    return (int)offsets.size();
}

// Writes the slots' start masks and then one record per switch offset. Each mask byte is a chain
// position and each bit a data line, so slot 19 is bit 2 of masks[3], 0x04. The std::map yields
// offsets in ascending order and masks carries over from one to the next, so a record holds the
// full state from its offset on and not just the change.
void BBShiftStringOutput::createOutputLengths(FrameData& frameData) {
    uint8_t masks[8] = {};
    std::map<int, std::vector<std::pair<int, int>>> switches; // offset: (slot, level)
    for (int s = 0; s < SLOTS; ++s) {
        const int port = frameData.strings[s];
        if (port < 0) {
            continue;
        }
        masks[s % 8] |= (uint8_t)(1 << (s / 8));
        for (const GPIOCommand& c : ports[port]->switchPoints) {
            switches[c.offset].emplace_back(s, c.type);
        }
    }
    uint8_t* ram = frameData.pru->dataRam;
    memcpy(ram + MASKS_OFFSET, masks, sizeof(masks));
    uint32_t at = RECORDS_OFFSET;
    for (const auto& [offset, list] : switches) {
        if (at + 4 > DATA_RAM_BYTES) {
            break; // refused in Init; never past the RAM
        }
        if (offset == frameData.maxStringLen) {
            const uint32_t end = PRUStrings::STOP_REQUEST;
            memcpy(ram + at, &end, 4);
            continue;
        }
        if (at + RECORD_BYTES > DATA_RAM_BYTES) {
            break;
        }
        for (const auto& [slot, level] : list) {
            const uint8_t bit = (uint8_t)(1 << (slot / 8));
            if (level) {
                masks[slot % 8] |= bit;
            } else {
                masks[slot % 8] &= (uint8_t)~bit;
            }
        }
        const uint32_t word = (uint32_t)offset;
        memcpy(ram + at, &word, 4);
        memcpy(ram + at + 4, masks, 8);
        at += RECORD_BYTES;
    }
}

// Claims the cores, checks the mapping and the DDR space, and only then starts the programs, PRU 1
// before PRU 0. A failure goes through release, which gives back the claims and handles taken up
// to that point.
bool BBShiftStringOutput::StartPRU() {
    frameCount = 0;
    auto release = [&] {
        for (FrameData& f : frames) {
            if (f.pru && f.pruWords) {
                f.pru->stop();
            }
            f.pru.reset();
            f.pruWords = nullptr;
            f.claim.release();
        }
        ddrClaim.release();
    };
    for (int core : { 1, 0 }) {
        if (frames[core].maxStringLen > 0) {
            std::string holder;
            frames[core].claim = PRUCoreClaim::Claim(core, "BBShiftString", &holder);
            if (!frames[core].claim) {
                warn("PRU " + std::to_string(core) + " already runs the program of " + holder);
                release();
                return false;
            }
            frames[core].pru = std::make_unique<BBBPru>(core, true, true);
        }
    }
    BBBPru* any = frames[1].pru ? frames[1].pru.get() : frames[0].pru.get();
    if (!any || (frames[0].pru && !frames[0].pru->isMapped()) || (frames[1].pru && !frames[1].pru->isMapped())) {
        release();
        return false;
    }
    const uint64_t needed =
        2ull * PRUStrings::BufferSpan(frames[0].frameSize) + 2ull * PRUStrings::BufferSpan(frames[1].frameSize);
    if (needed > any->ddrSize) {
        warn("the ports need " + std::to_string(needed) + " bytes of frame buffers, the PRU's DDR region has " +
             std::to_string(any->ddrSize));
        release();
        return false;
    }
    // The serial output's frame shares the region with these buffers.
    std::string ddrHolder;
    ddrClaim = PRUDdrClaim::Claim(0, needed, "BBShiftString", &ddrHolder);
    if (!ddrClaim) {
        warn("the ports' " + std::to_string(needed) + " bytes of frame buffers overlap the DDR bytes of " + ddrHolder);
        release();
        return false;
    }
    // Both cores share the region, so the four buffers lie end to end: spans of 1000 and 500 bytes
    // put PRU 0's at 0 and 1000 and PRU 1's at 2000 and 2500.
    const uint32_t span0 = PRUStrings::BufferSpan(frames[0].frameSize);
    frames[0].nextData = any->ddr;
    frames[0].lastData = any->ddr + span0;
    frames[1].nextData = any->ddr + 2 * span0;
    frames[1].lastData = frames[1].nextData + PRUStrings::BufferSpan(frames[1].frameSize);

    PRUProgramBuild& build = pruProgramBuild();
    for (int core : { 1, 0 }) {
        FrameData& frame = frames[core];
        if (!frame.pru) {
            continue;
        }
        for (const char* name : PRU_PINS[core]) {
            const PinCapabilities& pin = PinCapabilities::getPinByName(name);
            if (pin.ptr()) {
                pin.configPin("pruout", true);
            }
        }
        uint32_t* words = reinterpret_cast<uint32_t*>(frame.pru->dataRam);
        PRUStrings::ResetControl(words, frame.pru->ddrAddress);
        if (frame.pru->run(build.tmpFile(PROGRAMS[core])) != 0) {
            release();
            return false;
        }
        // From here on the core counts as running for release, StopPRU and SendData. The masks and
        // the table go in before SendData can post a first length.
        frame.pruWords = words;
        createOutputLengths(frame);
        if (core == 1) {
            // Lets PRU 1's program settle before PRU 0's starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

void BBShiftStringOutput::StopPRU(bool wait) {
    for (FrameData& frame : frames) {
        // Both cores are asked before either is waited for, so they wind down side by side.
        if (frame.pruWords) {
            PRUStrings::RequestStop(frame.pruWords);
        }
    }
    for (int core : { 1, 0 }) {
        FrameData& frame = frames[core];
        if (!frame.pru) {
            continue;
        }
        if (wait) {
            PRUStrings::WaitStopped(frame.pruWords);
        }
        frame.pru->stop();
        frame.pru.reset();
        frame.pruWords = nullptr;
        frame.claim.release();
    }
    // The DDR bytes are given up only after both cores have halted, as a running program may still
    // read its buffer.
    ddrClaim.release();
}

int BBShiftStringOutput::Close() {
    LogDebug(VB_CHANNELOUT, "BBShiftStringOutput::Close()\n");
    StopPRU(true);
    return ChannelOutput::Close();
}

// Leaves the channel data alone and just notes the test for the next PrepData, which applies it
// and then resets testCycle to -1; a lasting test therefore needs this call before each PrepData.
void BBShiftStringOutput::OverlayTestData(unsigned char*, int cycleCount, float percentOfCycle, int type) {
    testCycle = cycleCount;
    testPercent = percentOfCycle;
    testType = type;
}

void BBShiftStringOutput::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBShiftStringOutput::PrepData(%p)\n", channelData);
    ++frameCount;
    prepData(frames[0], channelData);
    prepData(frames[1], channelData);
    testCycle = -1;
}

void BBShiftStringOutput::prepData(FrameData& frameData, unsigned char* channelData) {
    if (frameData.maxStringLen == 0 || !frameData.nextData) {
        return;
    }
    PixelStringTester* tester = FramePortTester(testType, testCycle, testPercent);
    uint8_t* interleave = frameData.interleave.data();
    // The frame is at least as long as the longest string, and longer when InterleavePorts reports
    // more. That function is given frameSize / SLOTS as its row limit; len has to stay within it,
    // since bitFlipData writes len whole rows.
    const uint32_t len = std::max((uint32_t)frameData.maxStringLen,
                                  InterleavePorts(ports, frameData.strings, SLOTS, frameData.frameSize / SLOTS,
                                                  interleave, tester, testCycle, testPercent, channelData));
    frameData.frameStringLen = len;
    bitFlipData(interleave, frameData.bitPlanes.data(), len);
    memcpy(frameData.nextData, frameData.bitPlanes.data(), frameData.frameSize);
}

void BBShiftStringOutput::bitFlipData(const uint8_t* source, uint8_t* target, uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; ++b, source += SLOTS, target += SLOTS) {
        for (int k = 0; k < 8; ++k) {
            // Byte p of x is data line p's byte at chain position k; after
            // the 8x8 bit transpose byte i holds bit i of every line.
            uint64_t x = 0;
            for (int p = 0; p < 8; ++p) {
                x |= (uint64_t)source[8 * p + k] << (8 * p);
            }
            // Swaps single bits across the diagonal of each 2x2 square, then the 2x2 squares
            // themselves, then the 4x4 ones.
            uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
            x = x ^ t ^ (t << 7);
            t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
            x = x ^ t ^ (t << 14);
            t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
            x = x ^ t ^ (t << 28);
            for (int g = 0; g < 8; ++g) {
                target[8 * g + k] = (uint8_t)(x >> (8 * (7 - g)));
            }
        }
    }
}

void BBShiftStringOutput::sendData(FrameData& frameData) {
    if (frameData.frameStringLen == 0 || !frameData.pru) {
        return;
    }
    // The offset is taken from this core's ddr although StartPRU derived the pointer from one
    // handle for both cores, so both handles have to see the region at the same address.
    StorePRUWord(frameData.pruWords + PRUStrings::WORD_DDR_ADDRESS,
                 frameData.pru->ddrAddress + (uint32_t)(frameData.nextData - frameData.pru->ddr));
    const std::vector<uint8_t>& image = frameData.configImages[frameData.imageIndex];
    if (!image.empty() && frameData.pru->sharedRam) {
        // Each core's image has its own 4096-byte part of the shared RAM, starting at 0 for PRU 0
        // and at 4096 for PRU 1.
        memcpy(frameData.pru->sharedRam + 4096 * frameData.pru->pru, image.data(), IMAGE_BYTES);
    }
    // The next PrepData then writes the other buffer and leaves the one just handed over
    // untouched.
    std::swap(frameData.lastData, frameData.nextData);
}

int BBShiftStringOutput::SendData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "BBShiftStringOutput::SendData(%p)\n", channelData);
    sendData(frames[0]);
    sendData(frames[1]);
    // Lengths are stored only after both cores have their address and image, so a program that
    // sees its new length finds the rest in place.
    for (FrameData& frame : frames) {
        if (!frame.pruWords) {
            continue;
        }
        uint32_t word = frame.frameStringLen;
        if (!frame.configImages[frame.imageIndex].empty()) {
            word |= IMAGE_FLAG;
        }
        if (frame.frameStringLen != (uint32_t)frame.maxStringLen) {
            word |= LONGER_FLAG;
        }
        StorePRUWord(frame.pruWords + PRUStrings::WORD_LENGTH, word);
        frame.imageIndex = frame.imageIndex == IMAGE_COUNT - 1 ? 0 : frame.imageIndex + 1;
    }
    return (int)m_numChannels;
}

void BBShiftStringOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    for (PixelString* port : ports) {
        if (port->outputByteCount <= 0) {
            continue;
        }
        for (const VirtualString& vs : port->virtualStrings) {
            // A negative map length counts as 0; ports without pixels ask for nothing.
            PRUStrings::AddMappedRange(vs.mapStart, (size_t)std::max(0, vs.mapLength), addRange);
        }
    }
}

void BBShiftStringOutput::addControlCallbacks(FDCallbackMap& callbacks) {
    if (receivers) {
        receivers->addControlCallbacks(callbacks);
    }
}

void BBShiftStringOutput::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "BBShiftStringOutput::DumpConfig()\n");
    PRUStrings::DumpPorts(subType, ports, std::max(frames[0].maxStringLen, frames[1].maxStringLen));
    ChannelOutput::DumpConfig();
}
